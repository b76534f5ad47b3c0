/*
 * Transforms sixteen lines at once modulo a prime, with a portable and an AVX2 kernel that give
 * the same residues. The tables come first: a modulus, then the twiddles of one length built for
 * that same modulus. Rows are then interleaved into lines, transformed forward, multiplied point
 * by point, transformed back and spread into rows again. The forward result is left in
 * bit-reversed order, which a pointwise product does not mind and the inverse expects, so no
 * reordering pass is needed. Factors of 2^-32 from the products and of the length from the inverse
 * stay in the data until a multiplication by the unscaling constant removes them.
 */
#include "correlation/transform/numberTheoretic.h"

#include <immintrin.h>

#include <stdexcept>

namespace lithoscope {

namespace {

NttModulus makeModulus(std::uint32_t p, std::uint32_t generator) {
    NttModulus m;
    m.p = p;
    m.generator = generator;
    // Newton's iteration doubles the correct low bits of the inverse each step.
    std::uint32_t inverse = p;
    // An odd p is its own inverse modulo 8, so the start has 3 correct bits; they grow to 6, 12,
    // 24 and 48, past the 32 needed. The wrap of unsigned arithmetic supplies the reduction modulo
    // 2^32.
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - p * inverse;
    }
    m.pInverse = inverse;
    // Shifting right and back clears the low bits, so the test holds while 2^(twoAdicity + 1)
    // still divides p − 1. For p − 1 = 15·2^27 it stops at 27.
    while (((p - 1) >> (m.twoAdicity + 1) << (m.twoAdicity + 1)) == p - 1) {
        ++m.twoAdicity;
    }
    return m;
}

// The butterflies of both kernels keep every residue in [0, p): p < 2^31, so a
// sum of two residues does not wrap, and the unsigned minimum picks the
// reduced one of x and x − p (or of d and d + p after a subtraction).
inline std::uint32_t addModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p) {
    const std::uint32_t s = a + b;
    return s >= p ? s - p : s;
}

// For a < b the difference wraps below zero and adding p wraps it back: 3 − 5 with p = 17 gives
// 15.
inline std::uint32_t subtractModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p) {
    return a >= b ? a - b : a - b + p;
}

// Each level keeps the sum in the upper half of a block and the difference times a twiddle in the
// lower half. The twiddles carry a factor 2^32 that cancels the 2^-32 of montgomeryMultiply, so
// the data stay plain residues. A length of 1 runs no level.
void forwardPortable(std::uint32_t* lines, const NttTwiddles& t, const NttModulus& m) {
    for (std::int64_t half = t.length / 2; half >= 1; half /= 2) {
        const std::uint32_t* w = t.forward.data() + (half - 1);
        for (std::int64_t start = 0; start < t.length; start += 2 * half) {
            for (std::int64_t j = 0; j < half; ++j) {
                std::uint32_t* x = lines + (start + j) * nttLanes;
                std::uint32_t* y = x + half * nttLanes;
                for (std::int64_t l = 0; l < nttLanes; ++l) {
                    const std::uint32_t a = x[l], b = y[l];
                    x[l] = addModulo(a, b, m.p);
                    y[l] = montgomeryMultiply(subtractModulo(a, b, m.p), w[j], m);
                }
            }
        }
    }
}

// Undoes the forward levels in reverse order, the smallest half length first. From a + b and (a −
// b)·w it multiplies the second by w^-1, then adds and subtracts to get 2a and 2b. That doubling
// at each of the log2(length) levels is where the factor length comes from.
void inversePortable(std::uint32_t* lines, const NttTwiddles& t, const NttModulus& m) {
    for (std::int64_t half = 1; half < t.length; half *= 2) {
        const std::uint32_t* w = t.inverse.data() + (half - 1);
        for (std::int64_t start = 0; start < t.length; start += 2 * half) {
            for (std::int64_t j = 0; j < half; ++j) {
                std::uint32_t* x = lines + (start + j) * nttLanes;
                std::uint32_t* y = x + half * nttLanes;
                for (std::int64_t l = 0; l < nttLanes; ++l) {
                    const std::uint32_t a = x[l], b = montgomeryMultiply(y[l], w[j], m);
                    x[l] = addModulo(a, b, m.p);
                    y[l] = subtractModulo(a, b, m.p);
                }
            }
        }
    }
}

struct VectorModulus {
    __m256i p, pInverse;
};

// Montgomery products of eight lanes: the even and odd 32-bit lanes are
// multiplied as 64-bit products separately and their high halves blended.
LITHOSCOPE_TARGET_AVX2 inline __m256i montgomery8(__m256i a, __m256i b, const VectorModulus& m) {
    // _mm256_mul_epu32 reads just the low 32 bits of each 64-bit lane, so the odd lanes have to be
    // shifted down first.
    const __m256i tEven = _mm256_mul_epu32(a, b);
    const __m256i tOdd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    // The inner product is not masked: the outer multiplication reads its low half alone, which is
    // the reduction modulo 2^32 that the quotient needs.
    const __m256i qpEven = _mm256_mul_epu32(_mm256_mul_epu32(tEven, m.pInverse), m.p);
    const __m256i qpOdd = _mm256_mul_epu32(_mm256_mul_epu32(tOdd, m.pInverse), m.p);
    // The high halves of the even products are shifted down into even lanes, while those of the
    // odd products already sit in odd lanes; mask 0xaa takes the latter.
    const __m256i high = _mm256_blend_epi32(_mm256_srli_epi64(tEven, 32), tOdd, 0xaa);
    const __m256i qpHigh = _mm256_blend_epi32(_mm256_srli_epi64(qpEven, 32), qpOdd, 0xaa);
    // A negative difference wraps to at least 2^32 − p, which is above p, and adding p then wraps
    // it to the small right value. A non-negative one grows by p without wrapping, so the minimum
    // keeps it.
    const __m256i r = _mm256_sub_epi32(high, qpHigh);
    return _mm256_min_epu32(r, _mm256_add_epi32(r, m.p));
}

LITHOSCOPE_TARGET_AVX2 inline __m256i add8(__m256i a, __m256i b, __m256i p) {
    const __m256i s = _mm256_add_epi32(a, b);
    // For s below p the subtraction wraps to a value larger than s, so the minimum leaves s as it
    // is.
    return _mm256_min_epu32(s, _mm256_sub_epi32(s, p));
}

LITHOSCOPE_TARGET_AVX2 inline __m256i subtract8(__m256i a, __m256i b, __m256i p) {
    const __m256i d = _mm256_sub_epi32(a, b);
    return _mm256_min_epu32(d, _mm256_add_epi32(d, p));
}

LITHOSCOPE_TARGET_AVX2 VectorModulus vectorModulus(const NttModulus& m) {
    return {_mm256_set1_epi32(static_cast<int>(m.p)), _mm256_set1_epi32(static_cast<int>(m.pInverse))};
}

// Two levels at once (half lengths 2q and q, blocks of 4q): each group of four
// positions j, j + q, j + 2q, j + 3q is loaded and stored once for both.
LITHOSCOPE_TARGET_AVX2 inline void forwardPair(__m256i* a0, __m256i* a1, __m256i* a2, __m256i* a3, __m256i w0,
                                               __m256i w1, __m256i w2, const VectorModulus& m) {
    // The first level pairs positions 2q apart, (0, 2) with w0 and (1, 3) with w1. The second
    // pairs neighbours q apart, (0, 1) and (2, 3), which have the same offset in their blocks and
    // so share w2. The loads and stores fault unless the lines are aligned to 32 bytes.
    const __m256i x0 = _mm256_load_si256(a0), x1 = _mm256_load_si256(a1);
    const __m256i x2 = _mm256_load_si256(a2), x3 = _mm256_load_si256(a3);
    const __m256i b0 = add8(x0, x2, m.p), b2 = montgomery8(subtract8(x0, x2, m.p), w0, m);
    const __m256i b1 = add8(x1, x3, m.p), b3 = montgomery8(subtract8(x1, x3, m.p), w1, m);
    _mm256_store_si256(a0, add8(b0, b1, m.p));
    _mm256_store_si256(a1, montgomery8(subtract8(b0, b1, m.p), w2, m));
    _mm256_store_si256(a2, add8(b2, b3, m.p));
    _mm256_store_si256(a3, montgomery8(subtract8(b2, b3, m.p), w2, m));
}

// The mirror of forwardPair: the level of half length q comes first, with v for both of its pairs,
// then the level of 2q with u0 and u1.
LITHOSCOPE_TARGET_AVX2 inline void inversePair(__m256i* a0, __m256i* a1, __m256i* a2, __m256i* a3, __m256i v,
                                               __m256i u0, __m256i u1, const VectorModulus& m) {
    const __m256i x0 = _mm256_load_si256(a0), x2 = _mm256_load_si256(a2);
    const __m256i y1 = montgomery8(_mm256_load_si256(a1), v, m), y3 = montgomery8(_mm256_load_si256(a3), v, m);
    const __m256i b0 = add8(x0, y1, m.p), b1 = subtract8(x0, y1, m.p);
    // The outer twiddles are applied together with the inner sum and difference, because positions
    // 2 and 3 are the lower halves of the outer pairs.
    const __m256i b2 = montgomery8(add8(x2, y3, m.p), u0, m), b3 = montgomery8(subtract8(x2, y3, m.p), u1, m);
    _mm256_store_si256(a0, add8(b0, b2, m.p));
    _mm256_store_si256(a2, subtract8(b0, b2, m.p));
    _mm256_store_si256(a1, add8(b1, b3, m.p));
    _mm256_store_si256(a3, subtract8(b1, b3, m.p));
}

inline __m256i LITHOSCOPE_TARGET_AVX2 broadcast(std::uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }

LITHOSCOPE_TARGET_AVX2 void forwardAvx2(std::uint32_t* lines, const NttTwiddles& t, const NttModulus& modulus) {
    const VectorModulus m = vectorModulus(modulus);
    std::int64_t half = t.length / 2;
    // Each pass takes the levels half and half / 2. Length 16 runs half = 8 and 2 and ends at 0;
    // length 8 runs half = 4 and ends at 1, which leaves one level for the code below.
    for (; half >= 2; half /= 4) {
        const std::int64_t q = half / 2;
        const std::uint32_t* outer = t.forward.data() + (half - 1);
        const std::uint32_t* inner = t.forward.data() + (q - 1);
        for (std::int64_t start = 0; start < t.length; start += 4 * q) {
            for (std::int64_t j = 0; j < q; ++j) {
                const __m256i w0 = broadcast(outer[j]), w1 = broadcast(outer[j + q]), w2 = broadcast(inner[j]);
                __m256i* a = reinterpret_cast<__m256i*>(lines + (start + j) * nttLanes);
                // A position fills two vectors of eight lanes, so q positions are 2q vectors. The
                // second call, at a + 1, handles lanes 8 to 15.
                const std::int64_t s = 2 * q;
                forwardPair(a, a + s, a + 2 * s, a + 3 * s, w0, w1, w2, m);
                forwardPair(a + 1, a + s + 1, a + 2 * s + 1, a + 3 * s + 1, w0, w1, w2, m);
            }
        }
    }
    if (half == 1) {
        // An odd number of levels ends with one of half length 1, twiddle 1.
        for (std::int64_t start = 0; start < t.length; start += 2) {
            __m256i* x = reinterpret_cast<__m256i*>(lines + start * nttLanes);
            // x + v and x + 2 + v are the same eight lanes of two neighbouring positions.
            for (int v = 0; v < 2; ++v) {
                const __m256i a = _mm256_load_si256(x + v), b = _mm256_load_si256(x + 2 + v);
                _mm256_store_si256(x + v, add8(a, b, m.p));
                _mm256_store_si256(x + 2 + v, subtract8(a, b, m.p));
            }
        }
    }
}

LITHOSCOPE_TARGET_AVX2 void inverseAvx2(std::uint32_t* lines, const NttTwiddles& t, const NttModulus& modulus) {
    const VectorModulus m = vectorModulus(modulus);
    std::int64_t half = 1;
    int levels = 0;
    while ((std::int64_t(1) << levels) < t.length) {
        ++levels;
    }
    // With an odd number of levels the single one goes first, since the forward transform did it
    // last. Length 8 runs half length 1 alone, then 2 and 4 as a pair; length 16 runs the pairs 1,
    // 2 and 4, 8.
    if (levels % 2 == 1) {
        for (std::int64_t start = 0; start < t.length; start += 2) {
            __m256i* x = reinterpret_cast<__m256i*>(lines + start * nttLanes);
            for (int v = 0; v < 2; ++v) {
                const __m256i a = _mm256_load_si256(x + v), b = _mm256_load_si256(x + 2 + v);
                _mm256_store_si256(x + v, add8(a, b, m.p));
                _mm256_store_si256(x + 2 + v, subtract8(a, b, m.p));
            }
        }
        half = 2;
    }
    for (; half < t.length; half *= 4) {
        const std::int64_t q = half;
        const std::uint32_t* inner = t.inverse.data() + (q - 1);
        // The table of half length 2q begins at index 2q − 1, right after the q entries of the
        // inner level.
        const std::uint32_t* outer = t.inverse.data() + (2 * q - 1);
        for (std::int64_t start = 0; start < t.length; start += 4 * q) {
            for (std::int64_t j = 0; j < q; ++j) {
                const __m256i v = broadcast(inner[j]), u0 = broadcast(outer[j]), u1 = broadcast(outer[j + q]);
                __m256i* a = reinterpret_cast<__m256i*>(lines + (start + j) * nttLanes);
                const std::int64_t s = 2 * q;
                inversePair(a, a + s, a + 2 * s, a + 3 * s, v, u0, u1, m);
                inversePair(a + 1, a + s + 1, a + 2 * s + 1, a + 3 * s + 1, v, u0, u1, m);
            }
        }
    }
}

// Works in place with aligned loads, so both arrays need 32-byte alignment and count must be a
// multiple of 8. The products keep a factor 2^-32.
LITHOSCOPE_TARGET_AVX2 void multiplyAvx2(std::uint32_t* a, const std::uint32_t* b, std::int64_t count,
                                         const NttModulus& modulus) {
    const VectorModulus m = vectorModulus(modulus);
    for (std::int64_t i = 0; i < count; i += 8) {
        __m256i* x = reinterpret_cast<__m256i*>(a + i);
        _mm256_store_si256(x, montgomery8(_mm256_load_si256(x),
                                          _mm256_load_si256(reinterpret_cast<const __m256i*>(b + i)), m));
    }
}

LITHOSCOPE_TARGET_AVX2 void multiplyAddAvx2(std::uint32_t* sum, const std::uint32_t* a, std::uint32_t w,
                                            std::int64_t count, const NttModulus& modulus) {
    const VectorModulus m = vectorModulus(modulus);
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(w));
    for (std::int64_t i = 0; i < count; i += 8) {
        __m256i* x = reinterpret_cast<__m256i*>(sum + i);
        // Unaligned access lets sum and a start at any element, unlike in multiplyAvx2.
        const __m256i product = montgomery8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), factor, m);
        _mm256_storeu_si256(x, add8(_mm256_loadu_si256(x), product, m.p));
    }
}

// The 8 × 8 transpose of eight rows of eight 32-bit values.
LITHOSCOPE_TARGET_AVX2 inline void transpose8(__m256i (&r)[8]) {
    // Three stages interleave units of 32, 64 and 128 bits. With rows a to h, t[0] starts a0 b0 a1
    // b1, u[0] starts a0 b0 c0 d0, and r[0] ends as a0 to h0. The unpack steps work inside each
    // 128-bit half, so u[0] also holds a4 to d4, which the last stage sends to r[4].
    __m256i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    __m256i u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

LITHOSCOPE_TARGET_AVX2 void rowsToLinesAvx2(const std::uint32_t* const* rows, std::int64_t length,
                                            std::uint32_t* lines) {
    // The first pass fills lanes 0 to 7 of each position from rows 0 to 7, the second lanes 8 to
    // 15 from the other eight rows.
    for (std::int64_t half = 0; half < nttLanes; half += 8) {
        for (std::int64_t x = 0; x < length; x += 8) {
            __m256i r[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[half + i] + x));
            }
            transpose8(r);
            for (int j = 0; j < 8; ++j) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(lines + (x + j) * nttLanes + half), r[j]);
            }
        }
    }
}

LITHOSCOPE_TARGET_AVX2 void linesToRowsAvx2(const std::uint32_t* lines, std::int64_t length,
                                            std::uint32_t* const* rows) {
    for (std::int64_t half = 0; half < nttLanes; half += 8) {
        for (std::int64_t x = 0; x < length; x += 8) {
            __m256i r[8];
            for (int j = 0; j < 8; ++j) {
                r[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lines + (x + j) * nttLanes + half));
            }
            // A transpose is its own inverse, so the same routine serves both directions.
            transpose8(r);
            for (int i = 0; i < 8; ++i) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[half + i] + x), r[i]);
            }
        }
    }
}

}  // namespace

void rowsToLines(const std::uint32_t* const* rows, std::int64_t length, std::uint32_t* lines, IsaLevel level) {
    // The vector version moves tiles of 8 × 8, so a length such as 4 takes the scalar loops;
    // reading whole vectors there would run past the rows.
    if (level >= IsaLevel::avx2 && length % 8 == 0) {
        rowsToLinesAvx2(rows, length, lines);
        return;
    }
    for (std::int64_t x = 0; x < length; ++x) {
        for (std::int64_t l = 0; l < nttLanes; ++l) {
            lines[x * nttLanes + l] = rows[l][x];
        }
    }
}

void linesToRows(const std::uint32_t* lines, std::int64_t length, std::uint32_t* const* rows, IsaLevel level) {
    if (level >= IsaLevel::avx2 && length % 8 == 0) {
        linesToRowsAvx2(lines, length, rows);
        return;
    }
    for (std::int64_t l = 0; l < nttLanes; ++l) {
        for (std::int64_t x = 0; x < length; ++x) {
            rows[l][x] = lines[x * nttLanes + l];
        }
    }
}

// Squares the base once per exponent bit and multiplies it in where the bit is set: exponent 13 =
// 1101 in binary takes base, base^4 and base^8. Factors are below p, so the products fit in 64
// bits. Exponent 0 gives 1.
std::uint32_t nttPower(std::uint64_t base, std::uint64_t exponent, std::uint32_t p) {
    std::uint64_t result = 1;
    base %= p;
    while (exponent > 0) {
        if (exponent & 1) {
            result = result * base % p;
        }
        base = base * base % p;
        exponent >>= 1;
    }
    return static_cast<std::uint32_t>(result);
}

// The table is built once, on the first call, and the reference stays valid until the program
// ends. The index is not checked and must be below nttModulusCount.
const NttModulus& nttModulus(int index) {
    // 15·2^27 + 1 and 27·2^26 + 1, with the generators 31 and 13.
    static const NttModulus moduli[nttModulusCount] = {makeModulus(2013265921u, 31), makeModulus(1811939329u, 13)};
    return moduli[index];
}

std::uint32_t toMontgomery(std::uint64_t x, const NttModulus& m) {
    // Reducing x first keeps the shifted value below 2^63 for p < 2^31.
    return static_cast<std::uint32_t>(((x % m.p) << 32) % m.p);
}

std::uint32_t nttUnscale(std::uint64_t volume, const NttModulus& m) {
    // The product carries 2^-32 and the inverse the volume: c = 2^64 / volume.
    const std::uint32_t inverse = nttPower(volume, m.p - 2, m.p);
    // The inverse is volume^(p − 2) by Fermat's little theorem, so volume must not be a multiple
    // of p. Each conversion multiplies by 2^32: one cancels the 2^-32 of the multiplication by
    // this constant, the other that left by the pointwise product.
    return toMontgomery(toMontgomery(inverse, m), m);
}

NttTwiddles nttTwiddles(std::int64_t length, const NttModulus& m) {
    // A root of order 2h exists when 2h divides p − 1, which caps the length at 2^twoAdicity.
    if (length < 1 || (length & (length - 1)) != 0 || length > (std::int64_t(1) << m.twoAdicity)) {
        throw std::invalid_argument("transform length must be a power of two the prime supports");
    }
    NttTwiddles t;
    t.length = length;
    // The half lengths 1, 2, …, L/2 add up to L − 1 entries. For L = 8 they start at indices 0, 1
    // and 3.
    t.forward.resize(static_cast<std::size_t>(length > 1 ? length - 1 : 0));
    t.inverse.resize(t.forward.size());
    for (std::int64_t half = 1; half < length; half *= 2) {
        // The generator has order p − 1, so this power of it has order exactly 2·half.
        const std::uint32_t root = nttPower(m.generator, (m.p - 1) / static_cast<std::uint64_t>(2 * half), m.p);
        const std::uint32_t inverseRoot = nttPower(root, m.p - 2, m.p);
        // The running powers stay plain residues and are converted as they are stored, so each
        // step is an ordinary multiplication modulo p.
        std::uint64_t w = 1, v = 1;
        for (std::int64_t j = 0; j < half; ++j) {
            t.forward[static_cast<std::size_t>(half - 1 + j)] = toMontgomery(w, m);
            t.inverse[static_cast<std::size_t>(half - 1 + j)] = toMontgomery(v, m);
            w = w * root % m.p;
            v = v * inverseRoot % m.p;
        }
    }
    return t;
}

void nttForward(std::uint32_t* lines, const NttTwiddles& twiddles, const NttModulus& m, IsaLevel level) {
    // The level must not exceed what the processor supports, since the AVX2 kernel would then stop
    // on an illegal instruction.
    if (level >= IsaLevel::avx2) {
        forwardAvx2(lines, twiddles, m);
    } else {
        forwardPortable(lines, twiddles, m);
    }
}

// Takes the twiddles that served the forward transform: those of another modulus would be roots of
// a different prime.
void nttInverse(std::uint32_t* lines, const NttTwiddles& twiddles, const NttModulus& m, IsaLevel level) {
    if (level >= IsaLevel::avx2) {
        inverseAvx2(lines, twiddles, m);
    } else {
        inversePortable(lines, twiddles, m);
    }
}

// With w in Montgomery form the factor 2^-32 cancels and plain a·w is added. The sum is reduced at
// each step, so repeated calls can accumulate into it without overflow.
void nttMultiplyAdd(std::uint32_t* sum, const std::uint32_t* a, std::uint32_t w, std::int64_t count,
                    const NttModulus& m, IsaLevel level) {
    if (level >= IsaLevel::avx2) {
        multiplyAddAvx2(sum, a, w, count, m);
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        sum[i] = addModulo(sum[i], montgomeryMultiply(a[i], w, m), m.p);
    }
}

// Overwrites a and leaves b as it was, so one transformed b can serve several products.
void nttMultiply(std::uint32_t* a, const std::uint32_t* b, std::int64_t count, const NttModulus& m,
                 IsaLevel level) {
    if (level >= IsaLevel::avx2) {
        multiplyAvx2(a, b, count, m);
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        a[i] = montgomeryMultiply(a[i], b[i], m);
    }
}

}  // namespace lithoscope
