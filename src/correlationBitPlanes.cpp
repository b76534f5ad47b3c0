/*
 * Counts pairs of nonzero voxels per shell with a plain scalar loop, and reports the portable
 * kernel as the only one available, so the count leaves its kernel argument unread.
 */
#include "correlationBitPlanes.h"

namespace lithoscope {

BitPlaneKernel bestBitPlaneKernel() { return BitPlaneKernel::portable; }

bool bitPlaneKernelAvailable(BitPlaneKernel kernel) { return kernel == BitPlaneKernel::portable; }

void countNonzeroPairs(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X,
                       std::uint64_t step, const std::array<std::int64_t, 3>& kernelHalfSize,
                       const std::vector<KernelOffset>& offsets, BitPlaneKernel, int, StopSignal& stop,
                       std::vector<std::uint64_t>& nonzeroPairs) {
    const std::int64_t hz = kernelHalfSize[0], hy = kernelHalfSize[1], hx = kernelHalfSize[2];
    const auto stride = static_cast<std::int64_t>(step);
    // Centres keep half a kernel away from both faces, so offsets within the half size stay inside
    // the field: Z = 10 and hz = 2 let cz run from 2 to 7.
    for (std::int64_t cz = hz; cz < Z - hz; cz += stride) {
        if (stop.stopRequested()) {
            return;
        }
        for (std::int64_t cy = hy; cy < Y - hy; cy += stride) {
            for (std::int64_t cx = hx; cx < X - hx; cx += stride) {
                const std::int64_t centre = (cz * Y + cy) * X + cx;
                if (nonzero[centre] == 0) {
                    continue;
                }
                for (const KernelOffset& o : offsets) {
                    // Adds the partner's byte itself, so the result is a pair count only if the
                    // bytes are 0 or 1.
                    nonzeroPairs[static_cast<std::size_t>(o.shell)] += nonzero[centre + (o.dz * Y + o.dy) * X + o.dx];
                }
            }
        }
    }
}

}  // namespace lithoscope
