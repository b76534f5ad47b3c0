// The shell-index kernel: which shell every offset of a centre's box belongs to.
#pragma once

#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// A run of kernel entries at consecutive x: offsets (dz, dy, dx), (dz, dy, dx + 1), …
struct KernelRun {
    std::int32_t dz, dy, dx;
};

// The offsets of the box −kernelHalfSize … kernelHalfSize that belong to a
// reported shell, in box order (z outermost, x innermost), as runs of
// consecutive x: run r holds the shells entryShells[runStarts[r]] …
// entryShells[runStarts[r + 1] − 1].
struct ShellIndexKernel {
    std::vector<std::int32_t> entryShells;
    std::vector<KernelRun> runs;
    std::vector<std::int64_t> runStarts{0};

    std::size_t entryCount() const { return entryShells.size(); }
};

// The kernel of the offsets whose length is at most kernelRadius and whose
// shell index is below shellLimit. The lengths are computed by teamSize
// threads; the kernel does not depend on it. Returns early (kernel
// meaningless) when stop says so.
void buildShellIndexKernel(const std::vector<float>& distanceShells, const std::array<std::int64_t, 3>& kernelHalfSize,
                           std::int64_t kernelRadius, std::size_t shellLimit, int teamSize, StopSignal& stop,
                           ShellIndexKernel& kernel);

// Calls visit(entry, dz, dy, dx) for every entry of the kernel, in box order.
template <typename Visit>
void forEachEntry(const ShellIndexKernel& kernel, Visit&& visit) {
    for (std::size_t run = 0; run < kernel.runs.size(); ++run) {
        const KernelRun& r = kernel.runs[run];
        const std::int64_t first = kernel.runStarts[run];
        for (std::int64_t e = first; e < kernel.runStarts[run + 1]; ++e) {
            visit(static_cast<std::size_t>(e), r.dz, r.dy, static_cast<std::int32_t>(r.dx + (e - first)));
        }
    }
}

// Number of kernel entries of every shell below shellCount.
std::vector<std::uint64_t> shellMultiplicities(const ShellIndexKernel& kernel, std::size_t shellCount);

}  // namespace lithoscope
