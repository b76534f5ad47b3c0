// AVX-512BW pass counter: 8-word vectors (one block), Harley–Seal carry-save
// adders over 16 vectors per round and a nibble-table popcount of the carries.
#include "common/cpuFeatures.h"

// GCC 12 reports the deliberately undefined pass-through operands of the
// AVX-512 intrinsics as (maybe) uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

// Must precede the include: pass.h puts this attribute on its templates, and the intrinsics below
// can only be inlined into functions built for the same target.
#define POPCOUNT_KERNEL_TARGET LITHOSCOPE_TARGET_AVX512
#include "correlation/bitPlanes/pass.h"

namespace lithoscope {
namespace bitPlanes {

namespace {

// The operations that the templates of pass.h call by name. With 8 words per vector, loadProducts
// makes one vector per block for each pair of centre and partner.
struct Avx512Vectors {
    using Type = __m512i;
    static constexpr int words = 8;

    LITHOSCOPE_TARGET_AVX512 static Type zero() { return _mm512_setzero_si512(); }
    // Needs a 64-byte aligned address and faults otherwise, so it serves the centre planes only;
    // partner blocks go through loadUnaligned.
    LITHOSCOPE_TARGET_AVX512 static Type loadAligned(const std::uint64_t* words) { return _mm512_load_si512(words); }
    LITHOSCOPE_TARGET_AVX512 static Type loadUnaligned(const std::uint64_t* words) { return _mm512_loadu_si512(words); }
    LITHOSCOPE_TARGET_AVX512 static Type bitAnd(Type a, Type b) { return _mm512_and_si512(a, b); }
    // Full adder on each bit: a + b + c = 2 · high + low, with 0x96 the parity and 0xe8 the
    // majority. The inputs are passed by value, so high or low may be the same variable as one of
    // them.
    LITHOSCOPE_TARGET_AVX512 static void carrySave(Type& high, Type& low, Type a, Type b, Type c) {
        low = _mm512_ternarylogic_epi64(a, b, c, 0x96);
        high = _mm512_ternarylogic_epi64(a, b, c, 0xe8);
    }
    // Looks up both nibbles of each byte and adds the counts: 0xb7 gives 3 + 3 = 6. The shuffle
    // works within 128-bit lanes, hence the table in all four. A byte reaches at most 8, so
    // nothing overflows before the bytes are summed per 64-bit lane.
    LITHOSCOPE_TARGET_AVX512 static Type laneCounts(Type v) {
        const Type table = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
        const Type nibble = _mm512_set1_epi8(0x0f);
        const Type low = _mm512_and_si512(v, nibble);
        const Type high = _mm512_and_si512(_mm512_srli_epi64(v, 4), nibble);
        const Type bytes = _mm512_add_epi8(_mm512_shuffle_epi8(table, low), _mm512_shuffle_epi8(table, high));
        return _mm512_sad_epu8(bytes, _mm512_setzero_si512());
    }
    LITHOSCOPE_TARGET_AVX512 static Type add(Type a, Type b) { return _mm512_add_epi64(a, b); }
    template <int bits>
    LITHOSCOPE_TARGET_AVX512 static Type shiftLeft(Type v) {
        return _mm512_slli_epi64(v, bits);
    }
    LITHOSCOPE_TARGET_AVX512 static std::uint64_t sum(Type v) {
        return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(v));
    }
};

// Sixteen products of a round as eight pairs (centre ∧ partnerA, centre ∧
// partnerB) that share their centre block: the AND is folded into the adder.
struct SharedCentreRound {
    __m512i centre[8], partnerA[8], partnerB[8], partnerXor[8];

    // Adds centre ∧ partnerA and centre ∧ partnerB to ones. Where centre is 0 both products
    // vanish, so ones stays and the carry is 0; where it is 1 this is a plain full adder. With
    // ones = 1, centre = 1, A = 1, B = 0 the result is ones = 0, carry = 1.
    LITHOSCOPE_TARGET_AVX512 void addPair(int k, __m512i& carry, __m512i& ones) const {
        // Has to come before ones is overwritten, since the carry depends on its old value.
        const __m512i majority = _mm512_ternarylogic_epi64(ones, partnerA[k], partnerB[k], 0xe8);
        ones = _mm512_ternarylogic_epi64(ones, centre[k], partnerXor[k], 0x78);
        carry = _mm512_and_si512(centre[k], majority);
    }
};

// Passes with an even number of partners count their pairs of partners with
// a shared centre block; the others take the plain carry-save count.
struct Avx512Counter {
    template <int centreCount, int partnerCount>
    LITHOSCOPE_TARGET_AVX512 static std::uint64_t count(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                        std::int64_t blocks) {
        if constexpr (partnerCount % 2 != 0) {
            return CarrySave<Avx512Vectors>::count<centreCount, partnerCount>(pass, partnerOffsets, blocks);
        } else {
            constexpr int pairsPerBlock = centreCount * partnerCount / 2;
            // pairsPerBlock must divide 8, or some slots of the round would stay unset. Two
            // centres and two partners make 2 pairs per block, so 4 blocks fill a round.
            constexpr int blocksPerRound = 8 / pairsPerBlock;
            CarrySaveCounters<Avx512Vectors> counters;
            std::int64_t p = 0;
            for (; p + blocksPerRound <= blocks; p += blocksPerRound) {
                SharedCentreRound round;
                for (int k = 0; k < blocksPerRound; ++k) {
                    __m512i c[centreCount], q[partnerCount];
                    for (int i = 0; i < centreCount; ++i) {
                        c[i] = _mm512_load_si512(pass.centres[i] + (p + k) * blockWords);
                    }
                    for (int j = 0; j < partnerCount; ++j) {
                        q[j] = _mm512_loadu_si512(pass.partners[j] + partnerOffsets[p + k]);
                    }
                    for (int m = 0; m < partnerCount / 2; ++m) {
                        // Does not depend on the centre, so one XOR serves all centre planes of
                        // this partner pair.
                        const __m512i x = _mm512_xor_si512(q[2 * m], q[2 * m + 1]);
                        for (int i = 0; i < centreCount; ++i) {
                            // For two centres and four partners, k = 1, m = 1, i = 1 gives 4 + 2 +
                            // 1 = 7, the last slot.
                            const int at = k * pairsPerBlock + m * centreCount + i;
                            round.centre[at] = c[i];
                            round.partnerA[at] = q[2 * m];
                            round.partnerB[at] = q[2 * m + 1];
                            round.partnerXor[at] = x;
                        }
                    }
                }
                counters.add(round);
            }
            // Takes the blocks that do not fill a round: with 10 blocks and 4 per round, p is 8
            // here and two remain.
            return finishCount<Avx512Vectors, centreCount, partnerCount>(counters, pass, partnerOffsets, p, blocks);
        }
    }
};

}  // namespace

LITHOSCOPE_TARGET_AVX512 std::uint64_t countPassAvx512(const PlanePass& pass, const std::int64_t* partnerOffsets,
                                                       std::int64_t blocks) {
    return popcountKernels::countPass<Avx512Counter>(pass, partnerOffsets, blocks);
}

}  // namespace bitPlanes
}  // namespace lithoscope
