// The vector operations of the AVX2 popcount kernels (see popcountLadder.h):
// 4-word vectors and a nibble-table popcount. Every function carries the
// AVX2 target itself, so each copy of it is compiled for that level alone.
#pragma once

#include "common/cpuFeatures.h"

#include <immintrin.h>

#include <cstdint>

namespace lithoscope {
namespace popcountKernels {

struct Avx2Vectors {
    using Type = __m256i;
    static constexpr int words = 4;

    LITHOSCOPE_TARGET_AVX2 static Type zero() { return _mm256_setzero_si256(); }
    // The address must be a multiple of 32 bytes, or the load faults.
    LITHOSCOPE_TARGET_AVX2 static Type loadAligned(const std::uint64_t* words) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
    }
    LITHOSCOPE_TARGET_AVX2 static Type loadUnaligned(const std::uint64_t* words) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    }
    LITHOSCOPE_TARGET_AVX2 static Type bitAnd(Type a, Type b) { return _mm256_and_si256(a, b); }
    // A full adder on each bit position: a + b + c = 2 * high + low, so bits 1, 1, 0 give high 1,
    // low 0. The inputs are taken by value, which lets CarrySaveCounters pass one counter as both
    // low and a.
    LITHOSCOPE_TARGET_AVX2 static void carrySave(Type& high, Type& low, Type a, Type b, Type c) {
        const Type u = _mm256_xor_si256(a, b);
        low = _mm256_xor_si256(u, c);
        high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    }
    LITHOSCOPE_TARGET_AVX2 static Type laneCounts(Type v) {
        // Bit counts of 0 to 15, written twice because the byte shuffle looks up within each
        // 128-bit half separately.
        const Type table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3,
                                            1, 2, 2, 3, 2, 3, 3, 4);
        const Type nibble = _mm256_set1_epi8(0x0f);
        const Type low = _mm256_and_si256(v, nibble);
        // The 64-bit shift drags in bits of the neighbouring byte; the mask drops them. A byte
        // 0xb7 looks up 3 for 7 and 3 for 0xb, giving 6.
        const Type high = _mm256_and_si256(_mm256_srli_epi64(v, 4), nibble);
        const Type bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, low), _mm256_shuffle_epi8(table, high));
        // Differences from zero add up the eight byte counts of each 64-bit lane, at most 64.
        return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
    }
    LITHOSCOPE_TARGET_AVX2 static Type add(Type a, Type b) { return _mm256_add_epi64(a, b); }
    template <int bits>
    LITHOSCOPE_TARGET_AVX2 static Type shiftLeft(Type v) {
        return _mm256_slli_epi64(v, bits);
    }
    LITHOSCOPE_TARGET_AVX2 static std::uint64_t sum(Type v) {
        // The aligned store below needs this 32-byte alignment.
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
};

}  // namespace popcountKernels
}  // namespace lithoscope
