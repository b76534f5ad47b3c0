// AVX-512BW pass counter: 8-word vectors (one block), Harley–Seal carry-save
// adders over 16 vectors per round and a nibble-table popcount of the carries.
#include "correlationBitPlanesKernels.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 reports the deliberately undefined pass-through operands of the
// AVX-512 intrinsics as (maybe) uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#pragma GCC target("avx512f,avx512bw")

namespace lithoscope {
namespace bitPlanes {

namespace {

// The constants are truth tables indexed by the bits of a, b and c: 0x96 is set where an odd
// number of them are 1 (the sum bit), 0xe8 where at least two are (the carry). Together they give
// a + b + c = 2 · high + low in every bit position.
inline void carrySave(__m512i& high, __m512i& low, __m512i a, __m512i b, __m512i c) {
    low = _mm512_ternarylogic_epi64(a, b, c, 0x96);
    high = _mm512_ternarylogic_epi64(a, b, c, 0xe8);
}

// Bit counts per 64-bit lane.
inline __m512i laneCounts(__m512i v) {
    // The byte shuffle looks up within each 128-bit part, so the 16-entry table of nibble bit
    // counts is repeated in all four.
    const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i low = _mm512_and_si512(v, nibble);
    // Masking after the 64-bit shift drops the bits that came in from the neighbouring byte.
    const __m512i high = _mm512_and_si512(_mm512_srli_epi64(v, 4), nibble);
    const __m512i bytes = _mm512_add_epi8(_mm512_shuffle_epi8(table, low), _mm512_shuffle_epi8(table, high));
    // Adds the eight byte counts of each lane, each at most 8, into one 64-bit count of at most
    // 64.
    return _mm512_sad_epu8(bytes, _mm512_setzero_si512());
}

// Writes the products of block p to in, partner index running fastest: with two partners, centre
// plane 1 and partner 0 land in in[2].
template <int centreCount, int partnerCount>
inline void loadInputs(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t p, __m512i* in) {
    __m512i centre[centreCount];
    for (int i = 0; i < centreCount; ++i) {
        // Requires centre planes aligned to 64 bytes, with block p at word p · blockWords. The
        // partner block may start at any word, so it is loaded unaligned.
        centre[i] = _mm512_load_si512(pass.centres[i] + p * blockWords);
    }
    for (int j = 0; j < partnerCount; ++j) {
        const __m512i partner = _mm512_loadu_si512(pass.partners[j] + partnerOffsets[p]);
        for (int i = 0; i < centreCount; ++i) {
            in[i * partnerCount + j] = _mm512_and_si512(centre[i], partner);
        }
    }
}

// The count from the carry-save counters, plus blocks p … blocks − 1 (fewer
// than a round) counted one by one.
template <int centreCount, int partnerCount>
std::uint64_t finishCount(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t p,
                          std::int64_t blocks, __m512i ones, __m512i twos, __m512i fours, __m512i eights,
                          __m512i sixteens) {
    // sixteens already holds lane counts and needs only its weight of 16, while the other four are
    // still bit vectors and must be counted before they are shifted by 3, 2, 1 and 0.
    __m512i total = _mm512_slli_epi64(sixteens, 4);
    total = _mm512_add_epi64(total, _mm512_slli_epi64(laneCounts(eights), 3));
    total = _mm512_add_epi64(total, _mm512_slli_epi64(laneCounts(fours), 2));
    total = _mm512_add_epi64(total, _mm512_slli_epi64(laneCounts(twos), 1));
    total = _mm512_add_epi64(total, laneCounts(ones));
    for (; p < blocks; ++p) {
        __m512i in[centreCount * partnerCount];
        loadInputs<centreCount, partnerCount>(pass, partnerOffsets, p, in);
        for (int k = 0; k < centreCount * partnerCount; ++k) {
            total = _mm512_add_epi64(total, laneCounts(in[k]));
        }
    }
    return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(total));
}

// One input pair (centre ∧ partnerA, centre ∧ partnerB) added into `ones`, its
// carry out: the AND folded into the adder, with partnerA ⊕ partnerB given.
inline void carrySavePair(__m512i& high, __m512i& ones, __m512i centre, __m512i partnerA, __m512i partnerB,
                          __m512i partnerXor) {
    // Must run before ones is overwritten, as the carry depends on the old value. It is the carry
    // that would result if the centre bit were 1.
    const __m512i majority = _mm512_ternarylogic_epi64(ones, partnerA, partnerB, 0xe8);
    // The table 0x78 is ones ⊕ (centre ∧ partnerXor), which equals adding both products without
    // carry, because (c ∧ a) ⊕ (c ∧ b) = c ∧ (a ⊕ b).
    ones = _mm512_ternarylogic_epi64(ones, centre, partnerXor, 0x78);
    // Where the centre bit is 0 both products are 0, so nothing can carry. With ones = 1, centre =
    // 1, partnerA = 1 and partnerB = 0 the sum is 2: ones becomes 0 and high 1.
    high = _mm512_and_si512(centre, majority);
}

// Passes with an even number of partners: the inputs of a block come in pairs
// sharing their centre block.
template <int centreCount, int partnerCount>
std::uint64_t countCrossPaired(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    // A round is eight pairs, the same 16 products as in countCross: <2, 4> has four pairs per
    // block and takes two blocks, <1, 2> has one pair and takes eight.
    constexpr int pairsPerBlock = centreCount * partnerCount / 2;
    constexpr int blocksPerRound = 8 / pairsPerBlock;
    const __m512i zero = _mm512_setzero_si512();
    __m512i ones = zero, twos = zero, fours = zero, eights = zero, sixteens = zero;
    std::int64_t p = 0;
    for (; p + blocksPerRound <= blocks; p += blocksPerRound) {
        __m512i centre[8], partnerA[8], partnerB[8], partnerXor[8];
        for (int k = 0; k < blocksPerRound; ++k) {
            __m512i c[centreCount], q[partnerCount];
            for (int i = 0; i < centreCount; ++i) {
                c[i] = _mm512_load_si512(pass.centres[i] + (p + k) * blockWords);
            }
            for (int j = 0; j < partnerCount; ++j) {
                q[j] = _mm512_loadu_si512(pass.partners[j] + partnerOffsets[p + k]);
            }
            for (int m = 0; m < partnerCount / 2; ++m) {
                // The XOR does not depend on the centre, so it is computed once per partner pair
                // and reused for each centre plane.
                const __m512i x = _mm512_xor_si512(q[2 * m], q[2 * m + 1]);
                for (int i = 0; i < centreCount; ++i) {
                    // Gives every pair of the round its own slot from 0 to 7: for <2, 4>, block k
                    // = 1, partner pair m = 1 and centre i = 0 go to 1 · 4 + 1 · 2 + 0 = 6.
                    const int at = k * pairsPerBlock + m * centreCount + i;
                    centre[at] = c[i];
                    partnerA[at] = q[2 * m];
                    partnerB[at] = q[2 * m + 1];
                    partnerXor[at] = x;
                }
            }
        }
        __m512i twosA, twosB, foursA, foursB, eightsA, eightsB, carry;
        // Each call stands for two products, so it yields a carry of weight 2 directly; from there
        // on the tree of adders is the usual one, with two carries of a level joining that level's
        // counter. The order of the slots does not affect the count.
        carrySavePair(twosA, ones, centre[0], partnerA[0], partnerB[0], partnerXor[0]);
        carrySavePair(twosB, ones, centre[1], partnerA[1], partnerB[1], partnerXor[1]);
        carrySave(foursA, twos, twos, twosA, twosB);
        carrySavePair(twosA, ones, centre[2], partnerA[2], partnerB[2], partnerXor[2]);
        carrySavePair(twosB, ones, centre[3], partnerA[3], partnerB[3], partnerXor[3]);
        carrySave(foursB, twos, twos, twosA, twosB);
        carrySave(eightsA, fours, fours, foursA, foursB);
        carrySavePair(twosA, ones, centre[4], partnerA[4], partnerB[4], partnerXor[4]);
        carrySavePair(twosB, ones, centre[5], partnerA[5], partnerB[5], partnerXor[5]);
        carrySave(foursA, twos, twos, twosA, twosB);
        carrySavePair(twosA, ones, centre[6], partnerA[6], partnerB[6], partnerXor[6]);
        carrySavePair(twosB, ones, centre[7], partnerA[7], partnerB[7], partnerXor[7]);
        carrySave(foursB, twos, twos, twosA, twosB);
        carrySave(eightsB, fours, fours, foursA, foursB);
        carrySave(carry, eights, eights, eightsA, eightsB);
        // One popcount per round is enough, since what has not reached weight 16 stays in the four
        // lower counters for the next round.
        sixteens = _mm512_add_epi64(sixteens, laneCounts(carry));
    }
    // p is now the first block that no round has taken, and the counters still hold remainders, so
    // both are handed on.
    return finishCount<centreCount, partnerCount>(pass, partnerOffsets, p, blocks, ones, twos, fours, eights, sixteens);
}

// The variant for a single partner, where a block offers no partner pair to share a centre: the
// products are formed first and then added. A round takes 16 blocks for <1, 1> and 8 for <2, 1>.
template <int centreCount, int partnerCount>
std::uint64_t countCross(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    constexpr int perBlock = centreCount * partnerCount;
    constexpr int blocksPerRound = 16 / perBlock;
    const __m512i zero = _mm512_setzero_si512();
    __m512i ones = zero, twos = zero, fours = zero, eights = zero, sixteens = zero;
    std::int64_t p = 0;
    for (; p + blocksPerRound <= blocks; p += blocksPerRound) {
        __m512i in[16];
        for (int k = 0; k < blocksPerRound; ++k) {
            loadInputs<centreCount, partnerCount>(pass, partnerOffsets, p + k, in + k * perBlock);
        }
        __m512i twosA, twosB, foursA, foursB, eightsA, eightsB, carry;
        // ones is both an input and the sum output, so each call adds two new vectors to it and
        // passes the overflow up as twosA or twosB. Those names are reused once their carries have
        // been absorbed into twos, which is why the calls must stay in this order.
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
        sixteens = _mm512_add_epi64(sixteens, laneCounts(carry));
    }
    return finishCount<centreCount, partnerCount>(pass, partnerOffsets, p, blocks, ones, twos, fours, eights, sixteens);
}

}  // namespace

// Picks the instantiation for the pass: the paired counter for 4 or 2 partners, the plain one
// otherwise. As the default cases take every other partner count as 1, a pass with 3 partners
// would have only its first counted.
std::uint64_t countPassAvx512(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks) {
    if (pass.centreCount == 2) {
        switch (pass.partnerCount) {
        case 4:
            return countCrossPaired<2, 4>(pass, partnerOffsets, blocks);
        case 2:
            return countCrossPaired<2, 2>(pass, partnerOffsets, blocks);
        default:
            return countCross<2, 1>(pass, partnerOffsets, blocks);
        }
    }
    switch (pass.partnerCount) {
    case 4:
        return countCrossPaired<1, 4>(pass, partnerOffsets, blocks);
    case 2:
        return countCrossPaired<1, 2>(pass, partnerOffsets, blocks);
    default:
        return countCross<1, 1>(pass, partnerOffsets, blocks);
    }
}

}  // namespace bitPlanes
}  // namespace lithoscope

#endif
