// AVX2 pair-count kernel: 4-word vectors, Harley–Seal carry-save adders over
// 16 vectors per round and a nibble-table popcount of the carries. It is also
// the kernel of AVX-512 machines.
#include "pairCountKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#pragma GCC target("popcnt,avx2")

namespace lithoscope {
namespace pairCountKernels {

namespace {

// A full adder on each of the 256 bit positions: a + b + c = 2·high + low. For a = b = 1 and c =
// 0, u is 0, so low becomes 0 and high 1. The inputs are passed by value, so low may be the same
// variable as a, as it is in countCross.
inline void carrySave(__m256i& high, __m256i& low, __m256i a, __m256i b, __m256i c) {
    const __m256i u = _mm256_xor_si256(a, b);
    low = _mm256_xor_si256(u, c);
    high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
}

// Bit counts per 64-bit lane.
inline __m256i laneCounts(__m256i v) {
    // The bit counts of 0 to 15, held twice because the shuffle looks up each 128-bit half on its
    // own.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i low = _mm256_and_si256(v, nibble);
    // The 64-bit shift drags bits of the neighbouring byte into each byte; the mask removes them,
    // so every index stays within 0 to 15.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi64(v, 4), nibble);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, low), _mm256_shuffle_epi8(table, high));
    // Each byte holds at most 8; the sum of absolute differences from zero adds the eight bytes of
    // a lane, at most 64.
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// Streams may start at any word, hence the unaligned load. It reads four words, so callers first
// check that w + 4 stays within the run.
inline __m256i load(const std::uint64_t* words) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)); }

// The centreCount · partnerCount products of the 4 words at w.
template <int centreCount, int partnerCount>
inline void products(const Run& run, std::int64_t w, __m256i* out) {
    __m256i partner[partnerCount];
    for (int j = 0; j < partnerCount; ++j) {
        partner[j] = load(run.partners[j] + w);
    }
    for (int i = 0; i < centreCount; ++i) {
        const __m256i centre = load(run.centres[i] + w);
        for (int j = 0; j < partnerCount; ++j) {
            out[i * partnerCount + j] = _mm256_and_si256(centre, partner[j]);
        }
    }
}

template <int centreCount, int partnerCount>
std::uint64_t countCross(const Run& run, std::int64_t words) {
    // 1, 2 or 4, each a divisor of 16, so a round fills in[] exactly: 1×1 takes 16 steps (64 words
    // per stream), 2×2 takes 4 steps (16 words).
    constexpr int perStep = centreCount * partnerCount;
    constexpr int stepsPerRound = 16 / perStep;
    const __m256i zero = _mm256_setzero_si256();
    __m256i ones = zero, twos = zero, fours = zero, eights = zero, sixteens = zero;
    std::int64_t w = 0;
    for (; w + 4 * stepsPerRound <= words; w += 4 * stepsPerRound) {
        __m256i in[16];
        for (int s = 0; s < stepsPerRound; ++s) {
            products<centreCount, partnerCount>(run, w + 4 * s, in + s * perStep);
        }
        __m256i twosA, twosB, foursA, foursB, eightsA, eightsB, carry;
        // ones, twos, fours and eights carry over between rounds. After each round the bits seen
        // so far equal 16·sixteens + 8·eights + 4·fours + 2·twos + ones, counting the set bits of
        // each vector.
        carrySave(twosA, ones, ones, in[0], in[1]);
        carrySave(twosB, ones, ones, in[2], in[3]);
        carrySave(foursA, twos, twos, twosA, twosB);
        carrySave(twosA, ones, ones, in[4], in[5]);
        carrySave(twosB, ones, ones, in[6], in[7]);
        carrySave(foursB, twos, twos, twosA, twosB);
        carrySave(eightsA, fours, fours, foursA, foursB);
        carrySave(twosA, ones, ones, in[8], in[9]);
        carrySave(twosB, ones, ones, in[10], in[11]);
        carrySave(foursA, twos, twos, twosA, twosB);
        carrySave(twosA, ones, ones, in[12], in[13]);
        carrySave(twosB, ones, ones, in[14], in[15]);
        carrySave(foursB, twos, twos, twosA, twosB);
        carrySave(eightsB, fours, fours, foursA, foursB);
        // Each carry bit stands for 16 input bits, so one table popcount serves 16 vectors.
        carrySave(carry, eights, eights, eightsA, eightsB);
        sixteens = _mm256_add_epi64(sixteens, laneCounts(carry));
    }
    // Weights the counters by shifting: three bits left in eights add 3 << 3 = 24.
    __m256i total = _mm256_slli_epi64(sixteens, 4);
    total = _mm256_add_epi64(total, _mm256_slli_epi64(laneCounts(eights), 3));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(laneCounts(fours), 2));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(laneCounts(twos), 1));
    total = _mm256_add_epi64(total, laneCounts(ones));
    // Whole vectors too few for another round are counted one by one.
    for (; w + 4 <= words; w += 4) {
        __m256i in[perStep];
        products<centreCount, partnerCount>(run, w, in);
        for (int k = 0; k < perStep; ++k) {
            total = _mm256_add_epi64(total, laneCounts(in[k]));
        }
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    // The last one to three words go singly, since a vector load would read past the run.
    for (; w < words; ++w) {
        for (int i = 0; i < centreCount; ++i) {
            for (int j = 0; j < partnerCount; ++j) {
                sum += static_cast<std::uint64_t>(__builtin_popcountll(run.centres[i][w] & run.partners[j][w]));
            }
        }
    }
    return sum;
}

}  // namespace

// Turns the run-time stream counts into template arguments, so the inner loops have fixed lengths.
// Any count other than 2 is handled as 1, and the second pointer is then not read.
std::uint64_t countAvx2(const Run& run, std::int64_t words) {
    if (run.centreCount == 2) {
        return run.partnerCount == 2 ? countCross<2, 2>(run, words) : countCross<2, 1>(run, words);
    }
    return run.partnerCount == 2 ? countCross<1, 2>(run, words) : countCross<1, 1>(run, words);
}

}  // namespace pairCountKernels
}  // namespace lithoscope

#endif
