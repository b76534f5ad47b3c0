/*
 * Lists the offsets of a box around a centre that belong to a wanted shell, as runs of consecutive
 * x. Shells are first worked out for the non-negative octant, in parallel over z; a serial pass
 * then mirrors them into the whole box, so the order of the output does not depend on the team
 * size. A separate count over the finished kernel gives the number of offsets per shell.
 */
#include "correlation/shellKernel.h"

#include "common/distanceShells.h"
#include "common/teamWork.h"

#include <algorithm>
#include <cstdlib>

namespace lithoscope {

namespace {

// Octants smaller than this are not worth waking a team for.
constexpr std::size_t parallelOctant = std::size_t(1) << 16;

}  // namespace

void buildShellIndexKernel(const std::vector<float>& distanceShells, const std::array<std::int64_t, 3>& kernelHalfSize,
                           std::int64_t kernelRadius, std::size_t shellLimit, int teamSize, StopSignal& stop,
                           ShellIndexKernel& kernel) {
    const std::int64_t hz = kernelHalfSize[0], hy = kernelHalfSize[1], hx = kernelHalfSize[2];
    const float limit = static_cast<float>(kernelRadius);
    const std::int64_t octantRow = hx + 1;

    // Shell of every offset of the non-negative octant (−1 beyond the radius);
    // the other octants mirror it, since a length ignores signs.
    // reach holds, per octant row, the last x with a kept entry (−1 for none).
    std::vector<std::int32_t> octant(static_cast<std::size_t>((hz + 1) * (hy + 1) * octantRow));
    // A row with nothing kept stays at −1, which makes the mirroring loop run from 1 to −1, that
    // is, not at all.
    std::vector<std::int64_t> reach(static_cast<std::size_t>((hz + 1) * (hy + 1)), -1);
    // Iteration i writes just the rows of its own z plane in octant and reach, so the threads need
    // no lock.
    parallelFor(octant.size() > parallelOctant ? teamSize : 1, hz + 1, 1, [&](std::int64_t i) {
        if (stop.stopRequested()) {
            return;
        }
        for (std::int64_t j = 0; j <= hy; ++j) {
            const auto rowIndex = static_cast<std::size_t>(i * (hy + 1) + j);
            std::int32_t* row = &octant[rowIndex * static_cast<std::size_t>(octantRow)];
            const auto base = static_cast<std::uint64_t>(i * i + j * j);
            for (std::int64_t k = 0; k <= hx; ++k) {
                const float length = offsetLength(base + static_cast<std::uint64_t>(k * k));
                row[k] = -1;
                if (length <= limit) {
                    // The first shell not below the length: with shells {0, 1, 1.5}, a length of 1
                    // gets index 1.
                    const auto found = std::lower_bound(distanceShells.begin(), distanceShells.end(), length);
                    row[k] = static_cast<std::int32_t>(found - distanceShells.begin());
                }
                if (row[k] >= 0 && static_cast<std::size_t>(row[k]) < shellLimit) {
                    reach[rowIndex] = k;
                }
            }
        }
    });
    // A stopped pass leaves planes unfilled, so they must not be read; the kernel is still
    // untouched here.
    if (stop.stopRequested()) {
        return;
    }

    kernel.entryShells.clear();
    kernel.runs.clear();
    // The 0 starts the first run and each run appends its end, so runStarts is one longer than
    // runs. Half sizes 1, radius 1, shells {0, 1} and limit 2 give five runs with runStarts 0, 1,
    // 2, 5, 6, 7.
    kernel.runStarts.assign(1, 0);
    for (std::int64_t dz = -hz; dz <= hz; ++dz) {
        for (std::int64_t dy = -hy; dy <= hy; ++dy) {
            const auto rowIndex = static_cast<std::size_t>(std::abs(dz) * (hy + 1) + std::abs(dy));
            const std::int32_t* row = &octant[rowIndex * static_cast<std::size_t>(octantRow)];
            const std::int64_t rowReach = reach[rowIndex];
            bool inRun = false;
            for (std::int64_t dx = -rowReach; dx <= rowReach; ++dx) {
                const std::int32_t shell = row[std::abs(dx)];
                if (shell < 0 || static_cast<std::size_t>(shell) >= shellLimit) {
                    if (inRun) {
                        kernel.runStarts.push_back(static_cast<std::int64_t>(kernel.entryShells.size()));
                    }
                    inRun = false;
                    continue;
                }
                if (!inRun) {
                    kernel.runs.push_back(
                        {static_cast<std::int32_t>(dz), static_cast<std::int32_t>(dy), static_cast<std::int32_t>(dx)});
                    inRun = true;
                }
                kernel.entryShells.push_back(shell);
            }
            // Closes a run that reaches the end of the row, so that no run spans two rows.
            if (inRun) {
                kernel.runStarts.push_back(static_cast<std::int64_t>(kernel.entryShells.size()));
            }
        }
    }
}

// There is no bounds check: shellCount must exceed the largest stored shell.
std::vector<std::uint64_t> shellMultiplicities(const ShellIndexKernel& kernel, std::size_t shellCount) {
    std::vector<std::uint64_t> multiplicities(shellCount, 0);
    for (const std::int32_t shell : kernel.entryShells) {
        ++multiplicities[static_cast<std::size_t>(shell)];
    }
    return multiplicities;
}

}  // namespace lithoscope
