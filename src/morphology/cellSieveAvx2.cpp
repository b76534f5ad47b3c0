// AVX2 sieve: 32 cells per step, their uniform ones counted from two
// comparisons and the others packed to the front with one byte shuffle per
// eight cells.
#include "common/cpuFeatures.h"
#include "morphology/cellSieve.h"

#include <immintrin.h>

#include <array>

namespace lithoscope {

namespace {

// For each 8-bit mask, the positions of its set bits in order: the shuffle
// that packs the bytes a mask keeps.
struct PackTable {
    std::array<std::uint64_t, 256> shuffle{};

    PackTable() {
        for (int mask = 0; mask < 256; ++mask) {
            std::uint64_t order = 0;
            int packed = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (mask >> bit & 1) {
                    order |= static_cast<std::uint64_t>(bit) << (8 * packed++);
                }
            }
            shuffle[mask] = order;
        }
    }
};

const PackTable packTable;

LITHOSCOPE_TARGET_AVX2 inline __m256i load(const std::uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

}  // namespace

// Counters and row pointers live in locals: kept's stores could alias the
// row array and the result, which would send both through memory every step.
LITHOSCOPE_TARGET_AVX2 SievedRow sieveRowAvx2(const std::uint8_t* const rows[4], std::int64_t cells,
                                              std::uint8_t* kept) {
    const std::uint8_t *low0 = rows[0], *low1 = rows[1], *up0 = rows[2], *up1 = rows[3];
    std::int64_t x = 0, held = 0, empty = 0, full = 0;
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi8(-1);
    const auto nibbles = [&](std::int64_t at) LITHOSCOPE_TARGET_AVX2 {
        return _mm256_or_si256(_mm256_or_si256(load(low0 + at), _mm256_slli_epi16(load(low1 + at), 1)),
                               _mm256_or_si256(_mm256_slli_epi16(load(up0 + at), 2),
                                               _mm256_slli_epi16(load(up1 + at), 3)));
    };
    const auto sieve = [&](__m256i first, __m256i second) LITHOSCOPE_TARGET_AVX2 {
        const __m256i codes = _mm256_or_si256(first, _mm256_slli_epi16(second, 4));
        const auto emptyMask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(codes, zero)));
        const auto fullMask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(codes, ones)));
        empty += _mm_popcnt_u32(emptyMask);
        full += _mm_popcnt_u32(fullMask);
        const std::uint32_t keep = ~(emptyMask | fullMask);
        // Each group's place comes from the popcounts of the masks before it,
        // so that the four stores wait on nothing but the row's count.
        const __m128i low = _mm256_castsi256_si128(codes), high = _mm256_extracti128_si256(codes, 1);
        const __m128i groups[4] = {low, _mm_unpackhi_epi64(low, low), high, _mm_unpackhi_epi64(high, high)};
        std::uint8_t* out = kept + held;
        const std::uint32_t before[4] = {0, static_cast<std::uint32_t>(_mm_popcnt_u32(keep & 0xffu)),
                                         static_cast<std::uint32_t>(_mm_popcnt_u32(keep & 0xffffu)),
                                         static_cast<std::uint32_t>(_mm_popcnt_u32(keep & 0xffffffu))};
        for (int g = 0; g < 4; ++g) {
            const std::uint32_t mask = keep >> (8 * g) & 0xff;
            const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&packTable.shuffle[mask]));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + before[g]), _mm_shuffle_epi8(groups[g], order));
        }
        held += _mm_popcnt_u32(keep);
    };
    // Each column's nibble is the high half of one code and the low half of
    // the next: one nibble vector per step, shifted by a column for the
    // second, while the next vector lies inside the row.
    if (cells >= 32) {
        __m256i current = nibbles(0);
        for (; x + 64 <= cells + 1; x += 32) {
            const __m256i next = nibbles(x + 32);
            sieve(current, _mm256_alignr_epi8(_mm256_permute2x128_si256(current, next, 0x21), current, 1));
            current = next;
        }
    }
    for (; x + 32 <= cells; x += 32) {
        sieve(nibbles(x), nibbles(x + 1));
    }
    SievedRow row;
    row.kept = held;
    row.empty = empty;
    row.full = full;
    sieveTail(rows, x, cells, kept, row);
    return row;
}

}  // namespace lithoscope
