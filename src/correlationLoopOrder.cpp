/*
 * Sums float products of centre and neighbour voxels into one double per shell, on the calling
 * thread, in a fixed order: centres by ascending z, y, x, then the kernel's runs, then the entries
 * of each run. Floating-point addition depends on order, so swapping these loops or splitting them
 * among threads could change the last bits of the sums.
 */
#include "correlationAccumulation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lithoscope {

// Adds to shellSums without clearing it, so the caller passes zeros. A stop returns early with
// partial sums and reports nothing, so the caller must ask the signal before using them.
void accumulateInLoopOrder(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                           StopSignal& stop, std::vector<double>& shellSums) {
    const std::int64_t Y = grid.Y, X = grid.X;
    const std::int64_t hz = grid.halfSize[0], hy = grid.halfSize[1], hx = grid.halfSize[2];
    const auto stride = static_cast<std::int64_t>(grid.step);
    const std::vector<std::int64_t> runOffsets = runDisplacements(kernel, X, Y * X);
    const std::size_t runCount = runOffsets.size();
    const std::int64_t* runStarts = kernel.runStarts.data();
    double* sums = shellSums.data();
    const std::int32_t* shells = kernel.entryShells.data();
    for (std::int64_t iz = 0; iz < grid.nz; ++iz) {
        for (std::int64_t iy = 0; iy < grid.ny; ++iy) {
            if (stop.stopRequested()) {
                return;
            }
            // The half sizes keep the whole kernel inside the field. With half sizes 1, step 2 and
            // Y = X = 10, iz = 0 and iy = 1 start at index (1 * 10 + 1 + 2) * 10 + 1 = 131.
            const float* row = field + ((hz + iz * stride) * Y + hy + iy * stride) * X + hx;
            for (std::int64_t ix = 0; ix < grid.nx; ++ix) {
                const float* centre = row + ix * stride;
                const float fc = *centre;
                for (std::size_t run = 0; run < runCount; ++run) {
                    const float* voxels = centre + runOffsets[run];
                    const std::int64_t first = runStarts[run], length = runStarts[run + 1] - first;
                    const std::int32_t* runShells = shells + first;
                    std::int64_t e = 0;
#if defined(__SSE2__)
                    // Four products at once; the additions stay one by one, in order.
                    const __m128 centreValue = _mm_set1_ps(fc);
                    for (; e + 4 <= length; e += 4) {
                        const __m128 products = _mm_mul_ps(_mm_loadu_ps(voxels + e), centreValue);
                        const __m128d low = _mm_cvtps_pd(products);
                        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(products, products));
                        // Entries of one group may share a shell, so each addition must finish
                        // before the next reads its sum.
                        sums[runShells[e]] += _mm_cvtsd_f64(low);
                        sums[runShells[e + 1]] += _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
                        sums[runShells[e + 2]] += _mm_cvtsd_f64(high);
                        sums[runShells[e + 3]] += _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
                    }
#endif
                    for (; e < length; ++e) {
                        // The product is rounded to float before it is widened, as in the groups
                        // of four.
                        sums[runShells[e]] += static_cast<double>(voxels[e] * fc);
                    }
                }
            }
        }
    }
}

}  // namespace lithoscope
