#include "correlation/accumulation.h"

#include "common/teamWork.h"

#include <immintrin.h>

// GCC's AVX-512 headers start some intrinsics from a deliberately undefined
// register, which -Wuninitialized reports once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cmath>
#include <memory>

namespace lithoscope {

namespace {

// Centres of one row are cut into chunks of this many for the blocks; a
// constant, so that the blocks (and the result) do not depend on the team.
constexpr std::int64_t chunkCentres = 2048;
// At most this many doubles of partial sums for the blocks.
constexpr std::uint64_t partialBudget = std::uint64_t(1) << 20;
constexpr std::uint64_t maxBlocks = 1024;
// Where the grid has few rows (a small field, or a step above 1), blocks of at
// least this many pairs, while there are minBlocks of them: a thread then sums
// consecutive rows, whose partners mostly stay in its cache from one row to
// the next, instead of fetching a whole kernel box for every row or two.
constexpr double blockPairs = 2e6;
constexpr std::uint64_t minBlocks = 128;
// Rows with fewer centres than this are summed by kernel parts instead.
constexpr std::int64_t shortRow = 8;
// Exact sums of the rounded products: 128 bits hold any shell's.
__extension__ typedef __int128 Exact;

// The lanes of one shell's sum over one row chunk (see the order contract in
// accumulation.h): lanes[c][j] for entries e ≡ c (mod 4) and
// centres i ≡ j (mod 8).
struct ShellLanes {
    double lanes[4][8];
};

double combineLanes(const ShellLanes& s) {
    double columns[8];
    for (int j = 0; j < 8; ++j) {
        columns[j] = (s.lanes[0][j] + s.lanes[1][j]) + (s.lanes[2][j] + s.lanes[3][j]);
    }
    return ((columns[0] + columns[4]) + (columns[2] + columns[6])) +
           ((columns[1] + columns[5]) + (columns[3] + columns[7]));
}

// The blocks of eight centres [from, to) wholly inside the centres
// [uniformFrom, uniformTo), before vectorEnd.
std::array<std::int64_t, 2> uniformBlocks(std::int64_t uniformFrom, std::int64_t uniformTo, std::int64_t vectorEnd) {
    const std::int64_t from = std::clamp<std::int64_t>((uniformFrom + 7) & ~std::int64_t(7), 0, vectorEnd);
    return {from, std::max(from, std::min(vectorEnd, uniformTo & ~std::int64_t(7)))};
}

// Whether entries 0 … count − 1 weigh 2 on the blocks [from, to), not empty.
bool allDoubled(const double* const* weights, int count, std::int64_t from, std::int64_t to) {
    if (to <= from) {
        return false;
    }
    for (int k = 0; k < count; ++k) {
        if (weights[k][from] != 2.0) {
            return false;
        }
    }
    return true;
}

// The weighted kernels' lanes: 2 · doubled + lanes, lane by lane.
ShellLanes weightedLanes(const ShellLanes& lanes, const ShellLanes& doubled) {
    ShellLanes s;
    for (int c = 0; c < 4; ++c) {
        for (int j = 0; j < 8; ++j) {
            s.lanes[c][j] = (doubled.lanes[c][j] + doubled.lanes[c][j]) + lanes.lanes[c][j];
        }
    }
    return s;
}

#if defined(__SSE2__)
// The products of a[0..8) and b[0..8), widened, into lanes 0–1, 2–3, 4–5, 6–7.
inline void addEight(const float* a, const float* b, __m128d& l0, __m128d& l1, __m128d& l2, __m128d& l3) {
    const __m128 low = _mm_mul_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
    const __m128 high = _mm_mul_ps(_mm_loadu_ps(a + 4), _mm_loadu_ps(b + 4));
    l0 = _mm_add_pd(l0, _mm_cvtps_pd(low));
    l1 = _mm_add_pd(l1, _mm_cvtps_pd(_mm_movehl_ps(low, low)));
    l2 = _mm_add_pd(l2, _mm_cvtps_pd(high));
    l3 = _mm_add_pd(l3, _mm_cvtps_pd(_mm_movehl_ps(high, high)));
}
#endif

// The portable kernel: lanes kept in memory, one entry at a time.
double shellSumPortable(const float* centres, const std::int64_t* offsets, std::int64_t m, std::int64_t n) {
    ShellLanes s{};
    const std::int64_t vectorEnd = n & ~std::int64_t(7);
    for (std::int64_t e = 0; e < m; ++e) {
        const float* partners = centres + offsets[e];
        double* lanes = s.lanes[e & 3];
#if defined(__SSE2__)
        __m128d l0 = _mm_loadu_pd(lanes), l1 = _mm_loadu_pd(lanes + 2);
        __m128d l2 = _mm_loadu_pd(lanes + 4), l3 = _mm_loadu_pd(lanes + 6);
        for (std::int64_t i = 0; i < vectorEnd; i += 8) {
            addEight(centres + i, partners + i, l0, l1, l2, l3);
        }
        _mm_storeu_pd(lanes, l0);
        _mm_storeu_pd(lanes + 2, l1);
        _mm_storeu_pd(lanes + 4, l2);
        _mm_storeu_pd(lanes + 6, l3);
#else
        for (std::int64_t i = 0; i < vectorEnd; ++i) {
            lanes[i & 7] += static_cast<double>(centres[i] * partners[i]);
        }
#endif
        for (std::int64_t i = vectorEnd; i < n; ++i) {
            lanes[i & 7] += static_cast<double>(centres[i] * partners[i]);
        }
    }
    return combineLanes(s);
}

// The weighted kernel's portable form, one product at a time in the AVX2
// kernel's lanes: entries in fours up to the last multiple of 4, then one by
// one, a group's uniform blocks unweighted into the doubled lanes where all
// its entries weigh 2 there.
double weightedShellSumPortable(const float* centres, const std::int64_t* offsets, const double* const* weights,
                                std::int64_t uniformFrom, std::int64_t uniformTo, std::int64_t m, std::int64_t n) {
    ShellLanes s{}, doubled{};
    const auto [from, to] = uniformBlocks(uniformFrom, uniformTo, n & ~std::int64_t(7));
    const std::int64_t fours = m & ~std::int64_t(3);
    for (std::int64_t e = 0; e < m; ++e) {
        const float* partners = centres + offsets[e];
        const double* weight = weights[e];
        const std::int64_t group = e < fours ? e & ~std::int64_t(3) : e;
        const bool twice = allDoubled(weights + group, e < fours ? 4 : 1, from, to);
        for (std::int64_t i = 0; i < n; ++i) {
            const auto product = static_cast<double>(centres[i] * partners[i]);
            if (twice && i >= from && i < to) {
                doubled.lanes[e & 3][i & 7] += product;
            } else {
                s.lanes[e & 3][i & 7] += product * weight[i];
            }
        }
    }
    return combineLanes(weightedLanes(s, doubled));
}

// AVX2 and AVX-512 kernels: four entries at a time, one per entry class, so
// that the four classes' lanes are independent chains of additions. The
// centres past the last multiple of 8 are read with masked loads (zeros
// beyond the chunk, which add nothing).
// Halves of eight centres: four-wide products widen without moving the upper
// half across, which costs the AVX2 kernel a shuffle per eight products.
struct HalfMasks {
    __m128i low, high;
};

LITHOSCOPE_TARGET_AVX2 HalfMasks restMasks(std::int64_t rest) {
    const __m128i count = _mm_set1_epi32(static_cast<int>(rest));
    return {_mm_cmpgt_epi32(count, _mm_setr_epi32(0, 1, 2, 3)), _mm_cmpgt_epi32(count, _mm_setr_epi32(4, 5, 6, 7))};
}

LITHOSCOPE_TARGET_AVX512 __attribute__((always_inline)) inline __m256 loadAvx512(const float* p, std::int64_t i,
                                                                                 std::int64_t vectorEnd,
                                                                                 __mmask16 mask) {
    return i < vectorEnd ? _mm256_loadu_ps(p + i) : _mm512_castps512_ps256(_mm512_maskz_loadu_ps(mask, p + i));
}

LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline __m256d add(__m256d sum, __m128 centre, __m128 partner) {
    return _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(centre, partner)));
}

// How the AVX2 kernel weighs its products: not at all, by the weights read
// beside them, or by one weight per entry that holds for a run of centres.
enum class Weighing { none, read, uniform };

template <Weighing W>
LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline __m256d addTerm(__m256d sum, __m128 centre,
                                                                             __m128 partner, const double* weight,
                                                                             __m256d uniform) {
    const __m256d product = _mm256_cvtps_pd(_mm_mul_ps(centre, partner));
    if constexpr (W == Weighing::read) {
        return _mm256_add_pd(sum, _mm256_mul_pd(product, _mm256_loadu_pd(weight)));
    } else if constexpr (W == Weighing::uniform) {
        return _mm256_add_pd(sum, _mm256_mul_pd(product, uniform));
    } else {
        return _mm256_add_pd(sum, product);
    }
}

// The blocks of eight centres begin, begin + 8, … before end.
template <Weighing W, int E>
LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline void addBlocks(
    const float* centres, const float* const* partners, const double* const* weights, const __m256d* uniform,
    std::int64_t begin, std::int64_t end, __m256d* lows, __m256d* highs) {
    for (std::int64_t i = begin; i < end; i += 8) {
        const __m128 cl = _mm_loadu_ps(centres + i), ch = _mm_loadu_ps(centres + i + 4);
        for (int k = 0; k < E; ++k) {
            const double* weight = W == Weighing::read ? weights[k] + i : nullptr;
            const __m256d same = W == Weighing::uniform ? uniform[k] : __m256d{};
            lows[k] = addTerm<W>(lows[k], cl, _mm_loadu_ps(partners[k] + i), weight, same);
            highs[k] = addTerm<W>(highs[k], ch, _mm_loadu_ps(partners[k] + i + 4), weight ? weight + 4 : nullptr,
                                  same);
        }
    }
}

// Entries e … e + E − 1 (E = 4, or 1 for the entries past the last multiple
// of 4) into the lanes of their classes. Weighted, each entry's weights are
// one value for the centres [uniformFrom, uniformTo), which the blocks wholly
// inside take from a register; where that value is 2 for all E entries, those
// blocks add the products unweighted to lanes of their own, doubled when the
// lanes are combined (see weightedLanes). Past the last multiple of 8 the centres are
// read with masked loads, and a last upper half with no centre is left out:
// adding zeros would not change lanes that start at +0.0.
template <bool Weighted, int E>
LITHOSCOPE_TARGET_AVX2 __attribute__((always_inline)) inline void addEntries(
    const float* centres, const float* const* partners, const double* const* weights, std::int64_t uniformFrom,
    std::int64_t uniformTo, std::int64_t vectorEnd, std::int64_t rest, const HalfMasks& masks, __m256d* lows,
    __m256d* highs, __m256d* doubledLows, __m256d* doubledHighs) {
    constexpr Weighing read = Weighted ? Weighing::read : Weighing::none;
    if constexpr (Weighted) {
        const auto [from, to] = uniformBlocks(uniformFrom, uniformTo, vectorEnd);
        __m256d uniform[E];
        for (int k = 0; k < E; ++k) {
            uniform[k] = to > from ? _mm256_broadcast_sd(weights[k] + from) : _mm256_setzero_pd();
        }
        addBlocks<read, E>(centres, partners, weights, uniform, 0, from, lows, highs);
        if (allDoubled(weights, E, from, to)) {
            addBlocks<Weighing::none, E>(centres, partners, weights, uniform, from, to, doubledLows, doubledHighs);
        } else {
            addBlocks<Weighing::uniform, E>(centres, partners, weights, uniform, from, to, lows, highs);
        }
        addBlocks<read, E>(centres, partners, weights, uniform, to, vectorEnd, lows, highs);
    } else {
        addBlocks<read, E>(centres, partners, weights, nullptr, 0, vectorEnd, lows, highs);
    }
    // The weight rows run past the centres (see WeightRows): the masked
    // products, zeros, read weights there too.
    const auto weight = [&](int k, std::int64_t i) { return Weighted ? weights[k] + i : nullptr; };
    if (rest > 0) {
        const __m128 cl = _mm_maskload_ps(centres + vectorEnd, masks.low);
        for (int k = 0; k < E; ++k) {
            lows[k] = addTerm<read>(lows[k], cl, _mm_maskload_ps(partners[k] + vectorEnd, masks.low),
                                    weight(k, vectorEnd), __m256d{});
        }
    }
    if (rest > 4) {
        const __m128 ch = _mm_maskload_ps(centres + vectorEnd + 4, masks.high);
        for (int k = 0; k < E; ++k) {
            highs[k] = addTerm<read>(highs[k], ch, _mm_maskload_ps(partners[k] + vectorEnd + 4, masks.high),
                                     weight(k, vectorEnd + 4), __m256d{});
        }
    }
}

template <bool Weighted>
LITHOSCOPE_TARGET_AVX2 double shellSumAvx2(const float* centres, const std::int64_t* offsets,
                                           const double* const* weights, std::int64_t uniformFrom,
                                           std::int64_t uniformTo, std::int64_t m, std::int64_t n) {
    const std::int64_t vectorEnd = n & ~std::int64_t(7), rest = n - vectorEnd;
    const HalfMasks masks = restMasks(rest);
    // Short rows read each entry's partners as a few lines, too few to set
    // the hardware prefetcher going: the next four entries' are asked for
    // ahead.
    const std::int64_t prefetchBytes = std::min<std::int64_t>(4 * n, 256);
    __m256d lows[4], highs[4], doubledLows[4], doubledHighs[4];
    for (int c = 0; c < 4; ++c) {
        lows[c] = _mm256_setzero_pd();
        highs[c] = _mm256_setzero_pd();
        doubledLows[c] = _mm256_setzero_pd();
        doubledHighs[c] = _mm256_setzero_pd();
    }
    std::int64_t e = 0;
    for (; e + 4 <= m; e += 4) {
        if (e + 8 <= m) {
            for (int k = 4; k < 8; ++k) {
                const char* next = reinterpret_cast<const char*>(centres + offsets[e + k]);
                for (std::int64_t b = 0; b < prefetchBytes; b += 64) {
                    _mm_prefetch(next + b, _MM_HINT_T0);
                }
            }
        }
        const float* partners[4] = {centres + offsets[e], centres + offsets[e + 1], centres + offsets[e + 2],
                                    centres + offsets[e + 3]};
        // Copies, so that the sums stay in registers through the entries.
        __m256d low[4] = {lows[0], lows[1], lows[2], lows[3]}, high[4] = {highs[0], highs[1], highs[2], highs[3]};
        addEntries<Weighted, 4>(centres, partners, Weighted ? weights + e : nullptr, uniformFrom, uniformTo,
                                vectorEnd, rest, masks, low, high, doubledLows, doubledHighs);
        for (int c = 0; c < 4; ++c) {
            lows[c] = low[c];
            highs[c] = high[c];
        }
    }
    for (; e < m; ++e) {
        const float* partners[1] = {centres + offsets[e]};
        addEntries<Weighted, 1>(centres, partners, Weighted ? weights + e : nullptr, uniformFrom, uniformTo,
                                vectorEnd, rest, masks, lows + (e & 3), highs + (e & 3), doubledLows + (e & 3),
                                doubledHighs + (e & 3));
    }
    ShellLanes s, doubled;
    for (int c = 0; c < 4; ++c) {
        _mm256_storeu_pd(s.lanes[c], lows[c]);
        _mm256_storeu_pd(s.lanes[c] + 4, highs[c]);
        _mm256_storeu_pd(doubled.lanes[c], doubledLows[c]);
        _mm256_storeu_pd(doubled.lanes[c] + 4, doubledHighs[c]);
    }
    return combineLanes(Weighted ? weightedLanes(s, doubled) : s);
}

LITHOSCOPE_TARGET_AVX512 double shellSumAvx512(const float* centres, const std::int64_t* offsets,
                                               std::int64_t m, std::int64_t n) {
    const std::int64_t vectorEnd = n & ~std::int64_t(7);
    const std::int64_t end = (n + 7) & ~std::int64_t(7);
    const auto mask = static_cast<__mmask16>((1u << (n - vectorEnd)) - 1);
    __m512d lanes[4] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd()};
    std::int64_t e = 0;
    for (; e + 4 <= m; e += 4) {
        const float* p0 = centres + offsets[e];
        const float* p1 = centres + offsets[e + 1];
        const float* p2 = centres + offsets[e + 2];
        const float* p3 = centres + offsets[e + 3];
        __m512d l0 = lanes[0], l1 = lanes[1], l2 = lanes[2], l3 = lanes[3];
        for (std::int64_t i = 0; i < end; i += 8) {
            const __m256 c = loadAvx512(centres, i, vectorEnd, mask);
            l0 = _mm512_add_pd(l0, _mm512_cvtps_pd(_mm256_mul_ps(c, loadAvx512(p0, i, vectorEnd, mask))));
            l1 = _mm512_add_pd(l1, _mm512_cvtps_pd(_mm256_mul_ps(c, loadAvx512(p1, i, vectorEnd, mask))));
            l2 = _mm512_add_pd(l2, _mm512_cvtps_pd(_mm256_mul_ps(c, loadAvx512(p2, i, vectorEnd, mask))));
            l3 = _mm512_add_pd(l3, _mm512_cvtps_pd(_mm256_mul_ps(c, loadAvx512(p3, i, vectorEnd, mask))));
        }
        lanes[0] = l0;
        lanes[1] = l1;
        lanes[2] = l2;
        lanes[3] = l3;
    }
    for (; e < m; ++e) {
        const float* p = centres + offsets[e];
        __m512d l = lanes[e & 3];
        for (std::int64_t i = 0; i < end; i += 8) {
            const __m256 q = _mm256_mul_ps(loadAvx512(centres, i, vectorEnd, mask), loadAvx512(p, i, vectorEnd, mask));
            l = _mm512_add_pd(l, _mm512_cvtps_pd(q));
        }
        lanes[e & 3] = l;
    }
    ShellLanes s;
    for (int c = 0; c < 4; ++c) {
        _mm512_storeu_pd(s.lanes[c], lanes[c]);
    }
    return combineLanes(s);
}

double shellSum(IsaLevel level, const float* centres, const std::int64_t* offsets, std::int64_t m, std::int64_t n) {
    if (level >= IsaLevel::avx512) {
        return shellSumAvx512(centres, offsets, m, n);
    }
    if (level >= IsaLevel::avx2) {
        return shellSumAvx2<false>(centres, offsets, nullptr, 0, 0, m, n);
    }
    return shellSumPortable(centres, offsets, m, n);
}

// The lanes of shellSum, each product times its weight: weights[e][i] for
// entry e and centre i, one value for each entry on the centres
// [uniformFrom, uniformTo). Kernels: portable and AVX2 (also at AVX-512).
double weightedShellSum(IsaLevel level, const float* centres, const std::int64_t* offsets,
                        const double* const* weights, std::int64_t uniformFrom, std::int64_t uniformTo,
                        std::int64_t m, std::int64_t n) {
    if (level >= IsaLevel::avx2) {
        return shellSumAvx2<true>(centres, offsets, weights, uniformFrom, uniformTo, m, n);
    }
    return weightedShellSumPortable(centres, offsets, weights, uniformFrom, uniformTo, m, n);
}

// shellSums[s] = sum over blocks, in block order, of partials[block][s].
void combinePartials(const std::vector<double>& partials, std::uint64_t blocks, std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    std::fill(shellSums.begin(), shellSums.end(), 0.0);
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const double* partial = &partials[static_cast<std::size_t>(block) * shellCount];
        for (std::size_t shell = 0; shell < shellCount; ++shell) {
            shellSums[shell] += partial[shell];
        }
    }
}

// Sum over all centre rows, in order, of the products of their n centres with
// the partners at one offset: lanes (centre index mod 4) up to a multiple of
// 4 and a tail, combined in a fixed order; the vector and scalar forms agree.
template <typename RowStart>
double entrySumOverRows(RowStart rowStart, std::int64_t nz, std::int64_t ny, std::int64_t n, std::int64_t offset) {
    const std::int64_t vectorEnd = n & ~std::int64_t(3);
    double tail = 0.0;
#if defined(__SSE2__)
    __m128d lanesLow = _mm_setzero_pd(), lanesHigh = _mm_setzero_pd();
#else
    double lanes[4] = {};
#endif
    for (std::int64_t iz = 0; iz < nz; ++iz) {
        for (std::int64_t iy = 0; iy < ny; ++iy) {
            const float* centres = rowStart(iz, iy);
            const float* partners = centres + offset;
#if defined(__SSE2__)
            for (std::int64_t i = 0; i < vectorEnd; i += 4) {
                const __m128 products = _mm_mul_ps(_mm_loadu_ps(centres + i), _mm_loadu_ps(partners + i));
                lanesLow = _mm_add_pd(lanesLow, _mm_cvtps_pd(products));
                lanesHigh = _mm_add_pd(lanesHigh, _mm_cvtps_pd(_mm_movehl_ps(products, products)));
            }
#else
            for (std::int64_t i = 0; i < vectorEnd; ++i) {
                lanes[i & 3] += static_cast<double>(centres[i] * partners[i]);
            }
#endif
            for (std::int64_t i = vectorEnd; i < n; ++i) {
                tail += static_cast<double>(centres[i] * partners[i]);
            }
        }
    }
#if defined(__SSE2__)
    double lanes[4];
    _mm_storeu_pd(lanes, lanesLow);
    _mm_storeu_pd(lanes + 2, lanesHigh);
#endif
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + tail;
}

// The cache lines that the kernel box of centre row (iz, iy + 1) holds beyond
// that of row (iz, iy): whole rows, at its last `step` values of dy, as
// offsets from its first centre.
std::vector<std::int64_t> leadingLines(const CentreRows& rows, const CentreGrid& grid) {
    const auto step = static_cast<std::int64_t>(grid.step);
    const std::int64_t hz = grid.halfSize[0], hy = grid.halfSize[1];
    constexpr std::int64_t lineValues = 64 / sizeof(float);
    std::vector<std::int64_t> lines;
    for (std::int64_t dz = -hz; dz <= hz; ++dz) {
        for (std::int64_t dy = std::max(-hy, hy - step + 1); dy <= hy; ++dy) {
            for (std::int64_t x = 0; x < rows.rowStride; x += lineValues) {
                lines.push_back(dz * rows.planeStride + dy * rows.rowStride - rows.centreAt + x);
            }
        }
    }
    return lines;
}

// Entries regrouped by shell, box order kept within each shell: those of
// shell s are entries[starts[s]] … entries[starts[s + 1] − 1].
struct ByShell {
    std::vector<std::int64_t> starts;
    std::vector<std::size_t> entries;

    ByShell(const std::vector<std::int32_t>& entryShells, std::size_t shellCount)
        : starts(shellCount + 1, 0), entries(entryShells.size()) {
        for (const std::int32_t shell : entryShells) {
            ++starts[static_cast<std::size_t>(shell) + 1];
        }
        for (std::size_t shell = 0; shell < shellCount; ++shell) {
            starts[shell + 1] += starts[shell];
        }
        std::vector<std::int64_t> next(starts.begin(), starts.end() - 1);
        for (std::size_t e = 0; e < entryShells.size(); ++e) {
            entries[static_cast<std::size_t>(next[static_cast<std::size_t>(entryShells[e])]++)] = e;
        }
    }
};

// Where a chunk lies: its centre row (iz, iy) and first centre, and where the
// shell's entries start in the ByShell order of those given to
// centreBlockPartials.
struct ChunkPlace {
    std::int64_t iz, iy, firstCentre, first;
    const std::size_t* entries;
};

// Blocked scheme for rows of many centres: chunks of centre rows, grouped into
// at most maxBlocks blocks by their index alone. Each block sums its chunks in
// order, shell by shell, into its own partials: addShell(partial, centres,
// offsets, entries, n, place) adds the products of one chunk's n centres with
// the partners at a shell's entries. Returns the partials, shellCount per
// block. The entries are given by their shells and displacements, in box order.
template <typename Partial, typename AddShell>
std::vector<Partial> centreBlockPartials(const CentreRows& rows, const CentreGrid& grid,
                                         const std::vector<std::int32_t>& entryShells,
                                         const std::vector<std::int64_t>& displacements, std::size_t shellCount,
                                         int teamSize, StopSignal& stop, AddShell addShell) {
    const std::int64_t ny = grid.ny, nx = grid.nx;
    // While a row is summed, the rows its successor adds to the kernel box are
    // fetched, a few lines per shell: at a step above 1 they are a larger
    // share of every row's partners (step of them in each box), and the short
    // runs of partners do not set the hardware prefetcher going in time.
    const std::vector<std::int64_t> ahead = leadingLines(rows, grid);
    const std::size_t aheadPerShell = (ahead.size() + shellCount - 1) / shellCount;
    // Displacements regrouped by shell, box order kept within each shell.
    const ByShell byShell(entryShells, shellCount);
    const std::vector<std::int64_t>& shellStarts = byShell.starts;
    const std::vector<std::size_t>& shellEntries = byShell.entries;
    std::vector<std::int64_t> shellOffsets(entryShells.size());
    for (std::size_t at = 0; at < shellEntries.size(); ++at) {
        shellOffsets[at] = displacements[shellEntries[at]];
    }

    const std::int64_t chunksPerRow = (nx + chunkCentres - 1) / chunkCentres;
    const auto units = static_cast<std::uint64_t>(grid.nz * ny * chunksPerRow);
    const std::uint64_t blockCap =
        std::min(units, std::max<std::uint64_t>(1, std::min<std::uint64_t>(maxBlocks, partialBudget / shellCount)));
    const double unitPairs = static_cast<double>(std::min(chunkCentres, nx)) * static_cast<double>(entryShells.size());
    const auto unitsForPairs = static_cast<std::uint64_t>(std::ceil(blockPairs / unitPairs));
    const std::uint64_t unitsPerBlock = std::max((units + blockCap - 1) / blockCap,
                                                 std::min(unitsForPairs, std::max<std::uint64_t>(1, units / minBlocks)));
    const std::uint64_t blocks = (units + unitsPerBlock - 1) / unitsPerBlock;
    std::vector<Partial> partials(static_cast<std::size_t>(blocks) * shellCount, Partial(0));

    parallelFor(teamSize, blocks, 1, [&](std::uint64_t block) {
        Partial* partial = &partials[static_cast<std::size_t>(block) * shellCount];
        const std::uint64_t lastUnit = std::min(units, (block + 1) * unitsPerBlock);
        for (std::uint64_t unit = block * unitsPerBlock; unit < lastUnit; ++unit) {
            if (stop.stopRequested()) {
                break;
            }
            const auto rowIndex = static_cast<std::int64_t>(unit / static_cast<std::uint64_t>(chunksPerRow));
            const std::int64_t chunk = static_cast<std::int64_t>(unit % static_cast<std::uint64_t>(chunksPerRow));
            const std::int64_t firstCentre = chunk * chunkCentres;
            const std::int64_t n = std::min(chunkCentres, nx - firstCentre);
            const float* centres = rows.row(grid, rowIndex / ny, rowIndex % ny) + firstCentre;
            const bool fetchNext = chunksPerRow == 1 && rowIndex % ny + 1 < ny;
            const float* following = fetchNext ? rows.row(grid, rowIndex / ny, rowIndex % ny + 1) : centres;
            for (std::size_t shell = 0; shell < shellCount; ++shell) {
                if (fetchNext) {
                    const std::size_t last = std::min(ahead.size(), (shell + 1) * aheadPerShell);
                    for (std::size_t line = shell * aheadPerShell; line < last; ++line) {
                        _mm_prefetch(reinterpret_cast<const char*>(following + ahead[line]), _MM_HINT_T1);
                    }
                }
                const std::int64_t first = shellStarts[shell], entries = shellStarts[shell + 1] - first;
                addShell(partial[shell], centres, shellOffsets.data() + first, entries, n,
                         ChunkPlace{rowIndex / ny, rowIndex % ny, firstCentre, first,
                                    shellEntries.data() + static_cast<std::size_t>(first)});
            }
        }
    });
    return partials;
}

// The float blocks' partials, combined in block order.
void accumulateByCentreBlocks(const CentreRows& rows, const CentreGrid& grid, const ShellIndexKernel& kernel,
                              IsaLevel level, int teamSize, StopSignal& stop, std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    const std::vector<double> partials = centreBlockPartials<double>(
        rows, grid, kernel.entryShells, rows.displacements, shellCount, teamSize, stop,
        [level](double& partial, const float* centres, const std::int64_t* offsets, std::int64_t entries,
                std::int64_t n, const ChunkPlace&) { partial += shellSum(level, centres, offsets, entries, n); });
    combinePartials(partials, partials.size() / shellCount, shellSums);
}

// Blocked scheme for rows of few centres, where a large kernel dominates: the
// kernel's runs are cut into at most maxBlocks parts of similar size, fixed by
// the kernel alone. Each part sums, entry by entry in box order, the products
// over all centres into its own partial sums; the parts are combined in order.
template <typename RowStart>
void accumulateByKernelParts(RowStart rowStart, const CentreGrid& grid, const ShellIndexKernel& kernel,
                             const std::vector<std::int64_t>& displacements, int teamSize, StopSignal& stop,
                             std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    const std::size_t runCount = kernel.runs.size();
    const std::vector<std::int64_t>& runStarts = kernel.runStarts;
    const std::uint64_t partCap = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({maxBlocks, partialBudget / shellCount, static_cast<std::uint64_t>(runCount)}));
    const auto entries = static_cast<std::uint64_t>(kernel.entryCount());
    // Entries at which the parts start, each at the start of a run.
    std::vector<std::int64_t> partStarts{0};
    for (std::size_t run = 0; run < runCount; ++run) {
        // A part ends once it holds its share of the entries.
        const auto reached = static_cast<std::uint64_t>(runStarts[run + 1]);
        if (reached * partCap >= entries * partStarts.size() || run + 1 == runCount) {
            partStarts.push_back(runStarts[run + 1]);
        }
    }
    const std::size_t parts = partStarts.size() - 1;
    std::vector<double> partials(parts * shellCount, 0.0);

    parallelFor(teamSize, parts, 1, [&](std::size_t part) {
        double* partial = &partials[part * shellCount];
        for (std::int64_t e = partStarts[part]; e < partStarts[part + 1]; ++e) {
            if (stop.stopRequested()) {
                break;
            }
            const auto entry = static_cast<std::size_t>(e);
            partial[kernel.entryShells[entry]] +=
                entrySumOverRows(rowStart, grid.nz, grid.ny, grid.nx, displacements[entry]);
        }
    });
    combinePartials(partials, parts, shellSums);
}


// An offset of the kernel's upper half and its shell.
struct HalfOffset {
    std::array<std::int64_t, 3> o;
    std::int32_t shell;
};

// A box of rows of the rounded products: outer × inner rows of length
// values, the first at origin, rows outerStride and innerStride apart, each
// value's partner `along` further. The products are summed in float64 lanes
// for at most `exactCount` products at a time (every partial sum exact), each
// such part added to the total as an integer in units of 2^(2·exponent).
struct ProductBox {
    const float* origin;
    std::int64_t outer, outerStride, inner, innerStride, length, along;
};

Exact boxSumPortable(const ProductBox& box, std::int64_t exactCount, int exponent) {
    Exact total = 0;
    double sum = 0.0;
    std::int64_t held = 0;
    for (std::int64_t i = 0; i < box.outer; ++i) {
        for (std::int64_t j = 0; j < box.inner; ++j) {
            if (held + box.length > exactCount) {
                total += static_cast<std::int64_t>(std::ldexp(sum, -2 * exponent));
                sum = 0.0;
                held = 0;
            }
            const float* a = box.origin + i * box.outerStride + j * box.innerStride;
            const float* b = a + box.along;
            for (std::int64_t x = 0; x < box.length; ++x) {
                sum += static_cast<double>(a[x] * b[x]);
            }
            held += box.length;
        }
    }
    return total + static_cast<std::int64_t>(std::ldexp(sum, -2 * exponent));
}

LITHOSCOPE_TARGET_AVX2 std::int64_t laneUnits(__m256d low, __m256d high, int exponent) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(low, high));
    return static_cast<std::int64_t>(std::ldexp((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]), -2 * exponent));
}

LITHOSCOPE_TARGET_AVX2 Exact boxSumAvx2(const ProductBox& box, std::int64_t exactCount, int exponent) {
    const std::int64_t vectorEnd = box.length & ~std::int64_t(7), rest = box.length - vectorEnd;
    const HalfMasks masks = restMasks(rest);
    Exact total = 0;
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    std::int64_t held = 0;
    for (std::int64_t i = 0; i < box.outer; ++i) {
        for (std::int64_t j = 0; j < box.inner; ++j) {
            if (held + box.length > exactCount) {
                total += laneUnits(low, high, exponent);
                low = _mm256_setzero_pd();
                high = _mm256_setzero_pd();
                held = 0;
            }
            const float* a = box.origin + i * box.outerStride + j * box.innerStride;
            const float* b = a + box.along;
            for (std::int64_t x = 0; x < vectorEnd; x += 8) {
                low = add(low, _mm_loadu_ps(a + x), _mm_loadu_ps(b + x));
                high = add(high, _mm_loadu_ps(a + x + 4), _mm_loadu_ps(b + x + 4));
            }
            if (rest > 0) {
                low = add(low, _mm_maskload_ps(a + vectorEnd, masks.low), _mm_maskload_ps(b + vectorEnd, masks.low));
                high = add(high, _mm_maskload_ps(a + vectorEnd + 4, masks.high),
                           _mm_maskload_ps(b + vectorEnd + 4, masks.high));
            }
            held += box.length;
        }
    }
    return total + laneUnits(low, high, exponent);
}

// A box of float32 products summed in float64: lanes x mod 8 of each row up
// to a multiple of 8, over the rows in order, and a tail, combined in a fixed
// order. The portable and AVX2 kernels keep these lanes.
double combineBoxLanes(const double* lanes, double tail) {
    return (((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]))) +
           tail;
}

double floatBoxSumPortable(const ProductBox& box) {
    const std::int64_t vectorEnd = box.length & ~std::int64_t(7);
    double tail = 0.0;
    double lanes[8] = {};
#if defined(__SSE2__)
    __m128d l0 = _mm_setzero_pd(), l1 = _mm_setzero_pd(), l2 = _mm_setzero_pd(), l3 = _mm_setzero_pd();
#endif
    for (std::int64_t i = 0; i < box.outer; ++i) {
        for (std::int64_t j = 0; j < box.inner; ++j) {
            const float* a = box.origin + i * box.outerStride + j * box.innerStride;
            const float* b = a + box.along;
#if defined(__SSE2__)
            for (std::int64_t x = 0; x < vectorEnd; x += 8) {
                addEight(a + x, b + x, l0, l1, l2, l3);
            }
#else
            for (std::int64_t x = 0; x < vectorEnd; ++x) {
                lanes[x & 7] += static_cast<double>(a[x] * b[x]);
            }
#endif
            for (std::int64_t x = vectorEnd; x < box.length; ++x) {
                tail += static_cast<double>(a[x] * b[x]);
            }
        }
    }
#if defined(__SSE2__)
    _mm_storeu_pd(lanes, l0);
    _mm_storeu_pd(lanes + 2, l1);
    _mm_storeu_pd(lanes + 4, l2);
    _mm_storeu_pd(lanes + 6, l3);
#endif
    return combineBoxLanes(lanes, tail);
}

LITHOSCOPE_TARGET_AVX2 double floatBoxSumAvx2(const ProductBox& box) {
    const std::int64_t vectorEnd = box.length & ~std::int64_t(7);
    double tail = 0.0;
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (std::int64_t i = 0; i < box.outer; ++i) {
        for (std::int64_t j = 0; j < box.inner; ++j) {
            const float* a = box.origin + i * box.outerStride + j * box.innerStride;
            const float* b = a + box.along;
            for (std::int64_t x = 0; x < vectorEnd; x += 8) {
                low = add(low, _mm_loadu_ps(a + x), _mm_loadu_ps(b + x));
                high = add(high, _mm_loadu_ps(a + x + 4), _mm_loadu_ps(b + x + 4));
            }
            for (std::int64_t x = vectorEnd; x < box.length; ++x) {
                tail += static_cast<double>(a[x] * b[x]);
            }
        }
    }
    double lanes[8];
    _mm256_storeu_pd(lanes, low);
    _mm256_storeu_pd(lanes + 4, high);
    return combineBoxLanes(lanes, tail);
}

// The part of a = [a0, a1) outside b = [b0, b1), both of one length: one
// interval, at the end of a that b does not reach.
std::array<std::int64_t, 2> outside(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    if (b0 > a0) {
        return {a0, std::min(a1, b0)};
    }
    if (b0 < a0) {
        return {std::max(a0, b1), a1};
    }
    return {a0, a0};
}

// For every upper offset o, Σ over (C − o) \ C, less Σ over C \ (C − o) when
// withOwn, of the products f(x) · f(x + o) (C the centres, a box at step 1),
// each box summed by boxSum: with both, what turns 2 · Σ over C into the sum
// over C and C − o. Each difference of two boxes is three boxes: apart in z;
// within z, apart in y; within both, apart in x. The last has rows of at most
// |dx| voxels, so it is summed along y, from a copy of the field's columns
// near both x ends laid out as (x, z, y).
template <typename Sum, typename BoxSum>
std::vector<Sum> boundarySums(const float* field, const CentreGrid& grid, const std::vector<HalfOffset>& offsets,
                              bool withOwn, BoxSum boxSum, int teamSize, StopSignal& stop) {
    const std::int64_t Z = grid.Z, Y = grid.Y, X = grid.X;
    const std::int64_t hx = grid.halfSize[2];
    // The columns a box apart in x can reach, centres and partners: within 3·hx of either end.
    std::vector<std::int64_t> column(static_cast<std::size_t>(X), -1);
    std::int64_t columns = 0;
    for (std::int64_t x = 0; x < X; ++x) {
        if (x < 3 * hx || x >= X - 3 * hx) {
            column[static_cast<std::size_t>(x)] = columns++;
        }
    }
    const std::int64_t columnStride = Z * Y;
    // Uninitialised: the team writes every element.
    const std::unique_ptr<float[]> transposed(new float[static_cast<std::size_t>(columns * columnStride)]);
    parallelFor(teamSize, Z, 1, [&](std::int64_t z) {
        for (std::int64_t y = 0; y < Y; ++y) {
            const float* row = field + (z * Y + y) * X;
            for (std::int64_t x = 0; x < X; ++x) {
                const std::int64_t c = column[static_cast<std::size_t>(x)];
                if (c >= 0) {
                    transposed[c * columnStride + z * Y + y] = row[x];
                }
            }
        }
    });
    const std::array<std::int64_t, 3> low = grid.halfSize;
    const std::array<std::int64_t, 3> high = {Z - grid.halfSize[0], Y - grid.halfSize[1], X - grid.halfSize[2]};
    std::vector<Sum> corrections(offsets.size(), Sum(0));
    parallelFor(teamSize, static_cast<std::int64_t>(offsets.size()), 1, [&](std::int64_t index) {
        if (stop.stopRequested()) {
            return;
        }
        const auto& o = offsets[static_cast<std::size_t>(index)].o;
        const std::int64_t along = o[0] * Y * X + o[1] * X + o[2];
        Sum correction = 0;
        // sign · Σ over (A minus B) with A, B the centres shifted by shiftA, shiftB (0 or −o).
        const auto addDifference = [&](bool shiftedA, int sign) {
            std::array<std::int64_t, 3> a0, a1, b0, b1;
            for (int axis = 0; axis < 3; ++axis) {
                const std::int64_t shift = o[static_cast<std::size_t>(axis)];
                a0[axis] = low[axis] - (shiftedA ? shift : 0);
                a1[axis] = high[axis] - (shiftedA ? shift : 0);
                b0[axis] = low[axis] - (shiftedA ? 0 : shift);
                b1[axis] = high[axis] - (shiftedA ? 0 : shift);
            }
            const auto apart = [&](int axis) { return outside(a0[axis], a1[axis], b0[axis], b1[axis]); };
            const auto within = [&](int axis) {
                return std::array<std::int64_t, 2>{std::max(a0[axis], b0[axis]), std::min(a1[axis], b1[axis])};
            };
            Sum sum = 0;
            // Whole rows along x: the boxes apart in z, and within z apart in y.
            const auto rows = [&](std::array<std::int64_t, 2> zs, std::array<std::int64_t, 2> ys) {
                if (zs[1] > zs[0] && ys[1] > ys[0] && a1[2] > a0[2]) {
                    const ProductBox box{field + (zs[0] * Y + ys[0]) * X + a0[2], zs[1] - zs[0], Y * X, ys[1] - ys[0],
                                         X, a1[2] - a0[2], along};
                    sum += boxSum(box);
                }
            };
            rows(apart(0), {a0[1], a1[1]});
            const std::array<std::int64_t, 2> zs = within(0);
            rows(zs, apart(1));
            // Within both, apart in x: rows along y of the columns' copy, in
            // which x and x + dx lie dx columns apart (both near one end).
            const std::array<std::int64_t, 2> ys = within(1), xs = apart(2);
            if (xs[1] > xs[0] && zs[1] > zs[0] && ys[1] > ys[0]) {
                const std::int64_t first = column[static_cast<std::size_t>(xs[0])];
                const ProductBox box{transposed.get() + first * columnStride + zs[0] * Y + ys[0], xs[1] - xs[0],
                                     columnStride, zs[1] - zs[0], Y, ys[1] - ys[0],
                                     o[2] * columnStride + o[0] * Y + o[1]};
                sum += boxSum(box);
            }
            if (sign > 0) {
                correction += sum;
            } else {
                correction -= sum;
            }
        };
        addDifference(true, 1);
        if (withOwn) {
            addDifference(false, -1);
        }
        corrections[static_cast<std::size_t>(index)] = correction;
    });
    return corrections;
}

// Whether summing the upper half of the kernel twice and the boundary
// corrections apart costs less than the whole kernel: the corrections' products,
// 2·(|dz|·ny·nx + |dy|·nz·nx + |dx|·nz·ny) for an offset, cost about three
// times as much each as the kernel's (they are read from memory, not from
// a kernel box in cache), against the nz·ny·nx products of the lower half.
bool halvingPays(const CentreGrid& grid, const ShellIndexKernel& kernel) {
    const auto nz = static_cast<double>(grid.nz), ny = static_cast<double>(grid.ny), nx = static_cast<double>(grid.nx);
    double boundary = 0.0, saved = 0.0;
    forEachEntry(kernel, [&](std::size_t, std::int32_t dz, std::int32_t dy, std::int32_t dx) {
        boundary += 2.0 * (std::abs(dz) * ny * nx + std::abs(dy) * nz * nx + std::abs(dx) * nz * ny);
        saved += nz * ny * nx;
    });
    // Both counted over the whole kernel: half of each is the upper half's.
    return 3.0 * boundary < saved;
}

// The double nearest to total, ties to even.
double correctlyRounded(Exact total) {
    const bool negative = total < 0;
    const auto magnitude = static_cast<unsigned __int128>(negative ? -total : total);
    const auto high = static_cast<std::uint64_t>(magnitude >> 64), low = static_cast<std::uint64_t>(magnitude);
    const int bits = high != 0 ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(low | 1);
    double rounded;
    if (bits <= 53) {
        rounded = static_cast<double>(low);
    } else {
        const int shift = bits - 53;
        auto kept = static_cast<std::uint64_t>(magnitude >> shift);
        const unsigned __int128 rest = magnitude & ((static_cast<unsigned __int128>(1) << shift) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        kept += rest > half || (rest == half && (kept & 1) != 0);
        rounded = std::ldexp(static_cast<double>(kept), shift);
    }
    return negative ? -rounded : rounded;
}

// The centre and the upper half of the kernel, (dz, dy, dx) > 0, by their
// shells, displacements and offsets; the nonzero offsets again with their
// shells, for the boundary sums.
struct KernelHalf {
    std::vector<std::int32_t> shells;
    std::vector<std::int64_t> displacements;
    std::vector<std::array<std::int32_t, 3>> offsets;
    std::vector<HalfOffset> boundary;
};

KernelHalf kernelHalf(const ShellIndexKernel& kernel, const CentreRows& rows) {
    KernelHalf half;
    forEachEntry(kernel, [&](std::size_t e, std::int32_t dz, std::int32_t dy, std::int32_t dx) {
        if (dz > 0 || (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0)))) {
            half.shells.push_back(kernel.entryShells[e]);
            half.displacements.push_back(rows.displacements[e]);
            half.offsets.push_back({dz, dy, dx});
            if (dz != 0 || dy != 0 || dx != 0) {
                half.boundary.push_back({{dz, dy, dx}, kernel.entryShells[e]});
            }
        }
    });
    return half;
}

// Weights of the products of a centre row with its partners at an upper
// offset o: 2 where the partner is a centre too (its own product at −o is the
// same pair), else 1; all 1 for the zero offset and where the partner's row
// holds no centres. Row dx + hx for x offset dx, the last one all 1; each
// runs 8 weights of 1 past the row's centres, for the kernels' last loads.
struct WeightRows {
    std::int64_t length = 0, hx = 0;
    std::vector<double> weights;

    WeightRows(std::int64_t nx, std::int64_t halfSize) : length(nx + 8), hx(halfSize) {
        weights.assign(static_cast<std::size_t>((2 * hx + 2) * length), 1.0);
        for (std::int64_t dx = -hx; dx <= hx; ++dx) {
            double* row = &weights[static_cast<std::size_t>((dx + hx) * length)];
            for (std::int64_t x = std::max<std::int64_t>(0, -dx); x < std::min(nx, nx - dx); ++x) {
                row[x] = 2.0;
            }
        }
    }
    const double* along(std::int64_t dx) const { return &weights[static_cast<std::size_t>((dx + hx) * length)]; }
    const double* ones() const { return along(hx + 1); }
};

// Step 1: the products of an offset o and of −o are the same pairs, at the
// centres C and at C − o. The centres and the upper half of the kernel sum
// each pair once, weighted 2 where both ends are centres, in the lanes of the
// float blocks; the pairs of C − o outside C are added apart, offset by
// offset in kernel order, after the blocks. No product is subtracted, so an
// infinite product stays infinite.
void accumulateHalvedBlocks(const float* field, const CentreRows& rows, const CentreGrid& grid,
                            const ShellIndexKernel& kernel, IsaLevel level, int teamSize, StopSignal& stop,
                            std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    const KernelHalf half = kernelHalf(kernel, rows);
    const WeightRows weightRows(grid.nx, grid.halfSize[2]);
    const std::int64_t nz = grid.nz, ny = grid.ny;
    const auto weightsOf = [&](std::size_t entry, std::int64_t iz, std::int64_t iy) {
        const auto& o = half.offsets[entry];
        const bool zero = o[0] == 0 && o[1] == 0 && o[2] == 0;
        const bool pairedRow = iz + o[0] < nz && iy + o[1] >= 0 && iy + o[1] < ny;
        return !zero && pairedRow ? weightRows.along(o[2]) : weightRows.ones();
    };
    // In rows at least a half size from the last plane and both ends in y,
    // every nonzero offset's partner row holds centres: their weight rows,
    // in the blocks' order of the entries.
    const std::int64_t hz = grid.halfSize[0], hy = grid.halfSize[1];
    const ByShell byShell(half.shells, shellCount);
    std::vector<const double*> innerWeights(byShell.entries.size());
    for (std::size_t at = 0; at < innerWeights.size(); ++at) {
        innerWeights[at] = weightsOf(byShell.entries[at], 0, hy);
    }
    // Every weight row is one value on the centres at least hx from both ends.
    const std::int64_t uniformFrom = grid.halfSize[2], uniformTo = grid.nx - grid.halfSize[2];
    // Weighted sums of at most this many entries at a time.
    constexpr std::int64_t group = 64;
    const auto addWeighted = [&](double& partial, const float* centres, const std::int64_t* offsets,
                                 std::int64_t entries, std::int64_t n, const ChunkPlace& place) {
        const bool inner = place.firstCentre == 0 && place.iz + hz < nz && place.iy >= hy && place.iy + hy < ny;
        const double* weights[group];
        for (std::int64_t first = 0; first < entries; first += group) {
            const std::int64_t count = std::min(group, entries - first);
            const double* const* rowWeights = weights;
            if (inner) {
                rowWeights = innerWeights.data() + place.first + first;
            } else {
                for (std::int64_t k = 0; k < count; ++k) {
                    weights[k] = weightsOf(place.entries[first + k], place.iz, place.iy) + place.firstCentre;
                }
            }
            partial += weightedShellSum(level, centres, offsets + first, rowWeights, uniformFrom - place.firstCentre,
                                        uniformTo - place.firstCentre, count, n);
        }
    };
    const std::vector<double> partials = centreBlockPartials<double>(
        rows, grid, half.shells, half.displacements, shellCount, teamSize, stop, addWeighted);
    combinePartials(partials, partials.size() / shellCount, shellSums);
    const std::vector<double> outside =
        boundarySums<double>(field, grid, half.boundary, false,
                             level >= IsaLevel::avx2 ? floatBoxSumAvx2 : floatBoxSumPortable, teamSize, stop);
    for (std::size_t i = 0; i < half.boundary.size(); ++i) {
        shellSums[static_cast<std::size_t>(half.boundary[i].shell)] += outside[i];
    }
}

}  // namespace

void accumulateInFloatBlocks(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                             IsaLevel level, int teamSize, StopSignal& stop, std::vector<double>& shellSums) {
    const CentreRows rows = centreRows(field, grid, kernel, teamSize, stop);
    if (stop.stopRequested()) {
        return;
    }
    auto rowStart = [&](std::int64_t iz, std::int64_t iy) { return rows.row(grid, iz, iy); };
    if (grid.nx < shortRow) {
        accumulateByKernelParts(rowStart, grid, kernel, rows.displacements, teamSize, stop, shellSums);
    } else if (grid.step == 1 && halvingPays(grid, kernel)) {
        accumulateHalvedBlocks(field, rows, grid, kernel, level, teamSize, stop, shellSums);
    } else {
        accumulateByCentreBlocks(rows, grid, kernel, level, teamSize, stop, shellSums);
    }
}

void accumulateRoundedProducts(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                               int exponent, double largestProduct, IsaLevel level, int teamSize, StopSignal& stop,
                               std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    std::fill(shellSums.begin(), shellSums.end(), 0.0);
    const CentreRows rows = centreRows(field, grid, kernel, teamSize, stop);
    if (stop.stopRequested()) {
        return;
    }
    // Every product is an integer of at most largestProduct units of 2^(2e),
    // so a piece of entries × n products sums exactly in float64 while that
    // count times largestProduct stays within 2^53: in every lane and in the
    // lanes' combination alike, whatever the signs.
    const double unitsPerPiece = std::ldexp(1.0, 53) / std::max(1.0, largestProduct);
    const std::int64_t chunk = std::min(chunkCentres, grid.nx);
    const auto pieceEntries = static_cast<std::int64_t>(std::max(1.0, std::floor(unitsPerPiece / chunk)));
    const auto addPieces = [level, exponent, pieceEntries](Exact& partial, const float* centres,
                                                           const std::int64_t* offsets, std::int64_t entries,
                                                           std::int64_t n, const ChunkPlace&) {
        for (std::int64_t first = 0; first < entries; first += pieceEntries) {
            const double piece = shellSum(level, centres, offsets + first, std::min(pieceEntries, entries - first), n);
            partial += static_cast<std::int64_t>(std::ldexp(piece, -2 * exponent));
        }
    };
    std::vector<Exact> totals(shellCount, 0);
    if (grid.step == 1 && halvingPays(grid, kernel)) {
        // The products of an offset o and of −o are the same pairs, at the
        // centres C and at C − o.
        const KernelHalf half = kernelHalf(kernel, rows);
        const std::vector<HalfOffset>& boundary = half.boundary;
        const std::vector<Exact> partials = centreBlockPartials<Exact>(
            rows, grid, half.shells, half.displacements, shellCount, teamSize, stop, addPieces);
        for (std::size_t i = 0; i < partials.size(); ++i) {
            totals[i % shellCount] += partials[i];
        }
        // Shell 0 holds the centre alone; every other offset counts for itself and its opposite.
        for (std::size_t shell = 1; shell < shellCount; ++shell) {
            totals[shell] *= 2;
        }
        const auto boxSum = level >= IsaLevel::avx2 ? boxSumAvx2 : boxSumPortable;
        const auto exactCount = static_cast<std::int64_t>(std::ldexp(1.0, 53) / std::max(1.0, largestProduct));
        const std::vector<Exact> corrections = boundarySums<Exact>(
            field, grid, boundary, true,
            [&](const ProductBox& box) { return boxSum(box, exactCount, exponent); }, teamSize, stop);
        for (std::size_t i = 0; i < boundary.size(); ++i) {
            totals[static_cast<std::size_t>(boundary[i].shell)] += corrections[i];
        }
    } else {
        const std::vector<Exact> partials = centreBlockPartials<Exact>(
            rows, grid, kernel.entryShells, rows.displacements, shellCount, teamSize, stop, addPieces);
        for (std::size_t i = 0; i < partials.size(); ++i) {
            totals[i % shellCount] += partials[i];
        }
    }
    for (std::size_t shell = 0; shell < shellCount; ++shell) {
        shellSums[shell] = std::ldexp(correctlyRounded(totals[shell]), 2 * exponent);
    }
}

}  // namespace lithoscope
