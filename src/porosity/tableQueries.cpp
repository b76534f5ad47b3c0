/*
 * Computes the porosity of a range of points by differencing prefix sums at the corners of each
 * point's window. queryTablePoints picks the pass by CPU; the vector pass hands its leftover
 * points, and the lanes whose window the plan does not cover, to the scalar pass, which visits
 * such windows in the image. Nothing here waits for the table, so the planes a query reads must
 * have been built before. Results go to out at the point's own index, so calls on separate ranges
 * write separate entries.
 */
#include "porosity/tableQueries.h"

#include "common/cpuFeatures.h"
#include "porosity/directSums.h"

#include <immintrin.h>

namespace lithoscope {

namespace {

// One point after the other.
template <typename Word>
void queryPoints(const SlabTable<Word>& table, const PorosityInput& in, const TablePlan& plan, std::int64_t z0,
                 std::int64_t planes, std::int64_t begin, std::int64_t end, float* out) {
    for (std::int64_t i = begin; i < end; ++i) {
        const Window w = windowOf(in, i);
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        if (beyondPlan(w, plan)) {
            directWindowTotals(in, w, sum, count);
        } else {
            // slabPart counts only planes inside the slab, so the result stands for the whole
            // window only if the slab holds all the planes it touches.
            unpack(slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes), sum, count);
        }
        // A window holding the voxels 40, 200 and 255 has sum 40 + 100 and count 2, which gives
        // 70. An empty one has both totals 0 and becomes NaN.
        out[i] = porosityOf(sum, count);
    }
}

// queryPoints eight points at a time: the same clamps in 64-bit lanes, the
// eight corners gathered, the same conversions and division. Lanes whose
// window the table does not hold are redone by queryPoints.
// GCC 12 takes the intrinsics' own undefined pass-through operands for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Lanes of v that equal lane 0 plus the same lane of step.
LITHOSCOPE_TARGET_AVX512 inline __mmask8 sameInLanes(__m512i v, __m512i step) {
    // Index 0 in every lane of the permutation spreads lane 0 across the vector. For v = 7, 8, …
    // 14 and step = 0, 1, … 7 all eight bits are set; with a zero step they are set only if all
    // lanes are equal.
    return _mm512_cmpeq_epi64_mask(v, _mm512_add_epi64(_mm512_permutexvar_epi64(_mm512_setzero_si512(), v), step));
}

// Needs IsaLevel::avx512.
template <typename Word>
LITHOSCOPE_TARGET_AVX512 void queryPointsAvx512(
    const SlabTable<Word>& table, const PorosityInput& in, const TablePlan& plan, std::int64_t z0,
    std::int64_t planes, std::int64_t begin, std::int64_t end, float* out) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i zMax = _mm512_set1_epi64(in.d0 - 1);
    const __m512i yMax = _mm512_set1_epi64(in.d1 - 1);
    const __m512i xMax = _mm512_set1_epi64(in.d2 - 1);
    // One past the last row and column: the highest value a lower bound may take and still index
    // the table, which has d1 + 1 rows and d2 + 1 columns.
    const __m512i yEnd = _mm512_set1_epi64(in.d1);
    const __m512i xEnd = _mm512_set1_epi64(in.d2);
    const __m512i zFirst = _mm512_set1_epi64(plan.zFirst);
    const __m512i zLast = _mm512_set1_epi64(plan.zLast);
    const __m512i windowVoxels = _mm512_set1_epi64(plan.windowVoxels);
    const __m512i slabStart = _mm512_set1_epi64(z0);
    const __m512i slabPlanes = _mm512_set1_epi64(planes);
    const __m512i rowPitch = _mm512_set1_epi64(table.rowPitch());
    const __m512i planePitch = _mm512_set1_epi64(table.planePitch());
    // The z, y and x of eight points, picked out of their 24 coordinates.
    const __m512i pickZ = _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i pickY = _mm512_add_epi32(pickZ, _mm512_set1_epi32(1));
    const __m512i pickX = _mm512_add_epi32(pickZ, _mm512_set1_epi32(2));
    const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const Word* entries = table.entries();
    std::int64_t i = begin;
    for (; i + 8 <= end; i += 8) {
        const int* p = in.points + 3 * i;
        const __m512i first = _mm512_loadu_si512(p);
        // Eight points have 24 coordinates, so only 8 remain after the first 16. The mask keeps
        // the load from touching memory past them, which may be the end of the array.
        const __m512i last = _mm512_maskz_loadu_epi32(0x00ff, p + 16);
        // Widened to 64 bits before the half-size is added or subtracted, as in windowOf, so the
        // bounds cannot overflow.
        const __m512i cz = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_permutex2var_epi32(first, pickZ, last)));
        const __m512i cy = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_permutex2var_epi32(first, pickY, last)));
        const __m512i cx = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_permutex2var_epi32(first, pickX, last)));
        const __m512i r =
            _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.halfSizes + i)));
        const __m512i zLo = _mm512_max_epi64(_mm512_sub_epi64(cz, r), zero);
        const __m512i zHi = _mm512_min_epi64(_mm512_add_epi64(cz, r), zMax);
        __m512i yLo = _mm512_max_epi64(_mm512_sub_epi64(cy, r), zero);
        __m512i yHi = _mm512_min_epi64(_mm512_add_epi64(cy, r), yMax);
        __m512i xLo = _mm512_max_epi64(_mm512_sub_epi64(cx, r), zero);
        __m512i xHi = _mm512_min_epi64(_mm512_add_epi64(cx, r), xMax);
        // Taken from the bounds before they are adjusted below, which would hide that a window is
        // empty.
        const __mmask8 used = _mm512_cmple_epi64_mask(zLo, zHi) & _mm512_cmple_epi64_mask(yLo, yHi) &
                              _mm512_cmple_epi64_mask(xLo, xHi);
        // For an empty window this product means nothing, as two negative extents can give a
        // positive size; the used mask below discards it.
        const __m512i voxels = _mm512_mullo_epi64(
            _mm512_mullo_epi64(_mm512_sub_epi64(_mm512_add_epi64(zHi, one), zLo),
                               _mm512_sub_epi64(_mm512_add_epi64(yHi, one), yLo)),
            _mm512_sub_epi64(_mm512_add_epi64(xHi, one), xLo));
        const __mmask8 beyond = used & (_mm512_cmplt_epi64_mask(zLo, zFirst) | _mm512_cmpgt_epi64_mask(zHi, zLast) |
                                        _mm512_cmpgt_epi64_mask(voxels, windowVoxels));
        // The steps of tableWindow, applied to every lane because the reads below cover all eight,
        // wanted or not. With d1 = 10, bounds of 17 and 9 become 10 and 9, so both row corners
        // fall on table row 10 and cancel.
        yLo = _mm512_min_epi64(yLo, yEnd);
        yHi = _mm512_max_epi64(yHi, _mm512_sub_epi64(yLo, one));
        xLo = _mm512_min_epi64(xLo, xEnd);
        xHi = _mm512_max_epi64(xHi, _mm512_sub_epi64(xLo, one));
        // The clamps of lowerPlane and upperPlane. For z0 = 8, planes = 4 and a window over planes
        // 5 … 9 they give 0 and 2, which covers slab planes 8 and 9. A window that misses the slab
        // gets two equal planes and a total of 0.
        const __m512i lower = _mm512_min_epi64(_mm512_max_epi64(_mm512_sub_epi64(zLo, slabStart), zero), slabPlanes);
        const __m512i upper = _mm512_min_epi64(
            _mm512_max_epi64(_mm512_sub_epi64(_mm512_add_epi64(zHi, one), slabStart), lower), slabPlanes);
        const __m512i hiRow = _mm512_mullo_epi64(_mm512_add_epi64(yHi, one), rowPitch);
        const __m512i loRow = _mm512_mullo_epi64(yLo, rowPitch);
        const __m512i hiColumn = _mm512_add_epi64(xHi, one);
        const __m512i upperPlane = _mm512_mullo_epi64(upper, planePitch);
        const __m512i lowerPlane = _mm512_mullo_epi64(lower, planePitch);
        // Entry indices, upper plane first. The order within each group of four fixes the signs +
        // − − + used in the subtractions below, so the two must change together.
        const __m512i corners[8] = {
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, hiRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, hiRow), xLo),
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, loRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, loRow), xLo),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, hiRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, hiRow), xLo),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, loRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, loRow), xLo),
        };
        // Eight neighbours along a row (a dense map) read eight consecutive
        // entries at each corner: plain loads instead of gathers.
        const bool along = (sameInLanes(upperPlane, zero) & sameInLanes(lowerPlane, zero) &
                            sameInLanes(hiRow, zero) & sameInLanes(loRow, zero) & sameInLanes(hiColumn, lanes) &
                            sameInLanes(xLo, lanes)) == 0xff;
        constexpr unsigned shift = Packing<Word>::countShift;
        __m256 sums;
        __m256 counts;
        if constexpr (sizeof(Word) == 8) {
            __m512i v[8];
            for (int k = 0; k < 8; ++k) {
                // When along holds, lane k of each corner is lane 0 plus k, so the load reads
                // exactly the entries the gather would and stays inside the table.
                v[k] = along ? _mm512_loadu_si512(entries + _mm_cvtsi128_si64(_mm512_castsi512_si128(corners[k])))
                             : _mm512_i64gather_epi64(corners[k], entries, 8);
            }
            const __m512i packed = _mm512_sub_epi64(
                _mm512_add_epi64(_mm512_sub_epi64(_mm512_sub_epi64(v[0], v[1]), v[2]), v[3]),
                _mm512_add_epi64(_mm512_sub_epi64(_mm512_sub_epi64(v[4], v[5]), v[6]), v[7]));
            // The fields are split only after all eight corners are combined, since a single
            // prefix sum may have wrapped. Both are then non-negative and below 2^35, so the
            // signed conversion is right.
            sums = _mm512_cvtepi64_ps(_mm512_and_si512(packed, _mm512_set1_epi64((std::int64_t(1) << shift) - 1)));
            counts = _mm512_cvtepi64_ps(_mm512_srli_epi64(packed, shift));
        } else {
            __m256i v[8];
            for (int k = 0; k < 8; ++k) {
                // The indices stay 64 bits wide while the entries are 32, so eight indices fill a
                // 512-bit register and the result a 256-bit one.
                v[k] = along ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                   entries + _mm_cvtsi128_si64(_mm512_castsi512_si128(corners[k]))))
                             : _mm512_i64gather_epi32(corners[k], entries, 4);
            }
            const __m256i packed = _mm256_sub_epi32(
                _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(v[0], v[1]), v[2]), v[3]),
                _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(v[4], v[5]), v[6]), v[7]));
            // Here the sum is below 2^19 and the count below 2^13, so both convert to float
            // without rounding.
            sums = _mm256_cvtepi32_ps(_mm256_and_si256(packed, _mm256_set1_epi32((1 << shift) - 1)));
            counts = _mm256_cvtepi32_ps(_mm256_srli_epi32(packed, shift));
        }
        _mm256_storeu_ps(out + i, _mm256_div_ps(sums, counts));
        for (int k = 0; k < 8; ++k) {
            // The table's answer for these lanes, already stored in out, is not valid; the scalar
            // pass overwrites it. This has to come after the store.
            if (beyond & (1u << k)) {
                queryPoints(table, in, plan, z0, planes, i + k, i + k + 1, out);
            }
        }
    }
    // The fewer than eight points left over, or the whole range if it is that short. For points 0
    // … 20 the loop handles 0 … 15 and this call 16 … 20.
    queryPoints(table, in, plan, z0, planes, i, end, out);
}
#pragma GCC diagnostic pop

}  // namespace

template <typename Word>
void queryTablePoints(const SlabTable<Word>& table, const PorosityInput& in, const TablePlan& plan, std::int64_t z0,
                      std::int64_t planes, std::int64_t begin, std::int64_t end, float* out) {
    // Checked at run time because the vector pass is compiled for AVX-512 whatever the CPU, and
    // its instructions would fault on one without it.
    if (isaLevelUsable(IsaLevel::avx512)) {
        queryPointsAvx512(table, in, plan, z0, planes, begin, end, out);
    } else {
        queryPoints(table, in, plan, z0, planes, begin, end, out);
    }
}

// The template's body is visible only here and the header declares these two as extern, so another
// word type needs its own line in both places, besides a Packing.
template void queryTablePoints(const SlabTable<std::uint32_t>&, const PorosityInput&, const TablePlan&, std::int64_t,
                               std::int64_t, std::int64_t, std::int64_t, float*);
template void queryTablePoints(const SlabTable<std::uint64_t>&, const PorosityInput&, const TablePlan&, std::int64_t,
                               std::int64_t, std::int64_t, std::int64_t, float*);

}  // namespace lithoscope
