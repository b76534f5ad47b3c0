// AVX2 pass counter: two 4-word vectors per block, Harley–Seal carry-save
// adders over 16 vectors per round and a nibble-table popcount of the carries.
#include "correlationBitPlanesKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#pragma GCC target("avx2")

namespace lithoscope {
namespace bitPlanes {

namespace {

// A full adder at each of the 256 bit positions: a + b + c = 2 · high + low, so inputs 1, 1, 0
// give low 0 and high 1. The inputs are taken by value, which lets a caller pass the same counter
// as both low and a.
inline void carrySave(__m256i& high, __m256i& low, __m256i a, __m256i b, __m256i c) {
    const __m256i u = _mm256_xor_si256(a, b);
    low = _mm256_xor_si256(u, c);
    high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
}

// Bit counts per 64-bit lane.
inline __m256i laneCounts(__m256i v) {
    // The bit counts of 0 to 15, written twice because the byte shuffle looks up within each
    // 128-bit half separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i low = _mm256_and_si256(v, nibble);
    // The shift works on 64-bit lanes and drags bits across byte borders; the mask removes them.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi64(v, 4), nibble);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, low), _mm256_shuffle_epi8(table, high));
    // A byte holds at most 8 here, so the byte additions cannot overflow. The sum of differences
    // from zero then adds the eight bytes of each lane, giving at most 64.
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// Fills in with the centre ∧ partner products of block p, the first half of the block before the
// second. Each partner vector is loaded once and shared by the centre planes.
template <int centreCount, int partnerCount>
inline void loadInputs(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t p, __m256i* in) {
    for (int half = 0; half < 2; ++half) {
        __m256i centre[centreCount];
        for (int i = 0; i < centreCount; ++i) {
            // The aligned load needs each centre plane to start on a 32-byte boundary. Partners
            // start at whatever word partnerOffsets[p] names, hence their unaligned load.
            centre[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(pass.centres[i] + p * blockWords + 4 * half));
        }
        for (int j = 0; j < partnerCount; ++j) {
            const __m256i partner =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pass.partners[j] + partnerOffsets[p] + 4 * half));
            for (int i = 0; i < centreCount; ++i) {
                in[(half * centreCount + i) * partnerCount + j] = _mm256_and_si256(centre[i], partner);
            }
        }
    }
}

// Sums the set bits of all products over the blocks. A round always takes 16 vectors: <2, 4> fills
// it with one block, <1, 1> needs eight.
template <int centreCount, int partnerCount>
std::uint64_t countCross(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    constexpr int perBlock = 2 * centreCount * partnerCount;
    constexpr int blocksPerRound = 16 / perBlock;
    const __m256i zero = _mm256_setzero_si256();
    __m256i ones = zero, twos = zero, fours = zero, eights = zero, sixteens = zero;
    std::int64_t p = 0;
    for (; p + blocksPerRound <= blocks; p += blocksPerRound) {
        __m256i in[16];
        for (int k = 0; k < blocksPerRound; ++k) {
            loadInputs<centreCount, partnerCount>(pass, partnerOffsets, p + k, in + k * perBlock);
        }
        __m256i twosA, twosB, foursA, foursB, eightsA, eightsB, carry;
        // Two inputs at a time go into ones, and the carries of each level pair up to feed the
        // next. A position set in all 16 inputs, with the counters at zero, ends as a single bit
        // in carry and zeros below. The counters are not cleared between rounds; they carry their
        // remainder over.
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
        carrySave(carry, eights, eights, eightsA, eightsB);
        sixteens = _mm256_add_epi64(sixteens, laneCounts(carry));
    }
    // Each counter is weighted by what one of its bits stands for: a lane with 3 in sixteens, one
    // bit in eights and two in ones comes to 48 + 8 + 2 = 58.
    __m256i total = _mm256_slli_epi64(sixteens, 4);
    total = _mm256_add_epi64(total, _mm256_slli_epi64(laneCounts(eights), 3));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(laneCounts(fours), 2));
    total = _mm256_add_epi64(total, _mm256_slli_epi64(laneCounts(twos), 1));
    total = _mm256_add_epi64(total, laneCounts(ones));
    // Blocks too few for a full round are counted directly; with one block per round none are
    // left.
    for (; p < blocks; ++p) {
        __m256i in[perBlock];
        loadInputs<centreCount, partnerCount>(pass, partnerOffsets, p, in);
        for (int k = 0; k < perBlock; ++k) {
            total = _mm256_add_epi64(total, laneCounts(in[k]));
        }
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

// Turns the run-time plane counts into template arguments. A centreCount other than 2 is handled
// as 1, and so is a partnerCount other than 4 or 2.
std::uint64_t countPassAvx2(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    if (pass.centreCount == 2) {
        switch (pass.partnerCount) {
        case 4:
            return countCross<2, 4>(pass, partnerOffsets, blocks);
        case 2:
            return countCross<2, 2>(pass, partnerOffsets, blocks);
        default:
            return countCross<2, 1>(pass, partnerOffsets, blocks);
        }
    }
    switch (pass.partnerCount) {
    case 4:
        return countCross<1, 4>(pass, partnerOffsets, blocks);
    case 2:
        return countCross<1, 2>(pass, partnerOffsets, blocks);
    default:
        return countCross<1, 1>(pass, partnerOffsets, blocks);
    }
}

}  // namespace bitPlanes
}  // namespace lithoscope

#endif
