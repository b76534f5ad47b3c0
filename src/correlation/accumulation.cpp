#include "correlation/accumulation.h"

#include "common/outOfMemory.h"
#include "common/teamWork.h"

#include <algorithm>

namespace lithoscope {

namespace {

std::int64_t centreCount(std::int64_t extent, std::int64_t halfSize, std::uint64_t step) {
    const std::int64_t span = extent - 2 * halfSize;
    return span <= 0 ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(span) - 1) / step) + 1;
}

}  // namespace

CentreGrid centreGrid(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t step,
                      const std::array<std::int64_t, 3>& halfSize) {
    CentreGrid grid;
    grid.Z = Z;
    grid.Y = Y;
    grid.X = X;
    grid.step = step;
    grid.halfSize = halfSize;
    grid.nz = centreCount(Z, halfSize[0], step);
    grid.ny = centreCount(Y, halfSize[1], step);
    grid.nx = centreCount(X, halfSize[2], step);
    return grid;
}

CentreRows centreRows(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel, int teamSize,
                      StopSignal& stop) {
    CentreRows rows;
    const std::int64_t hx = grid.halfSize[2];
    // More than one centre per row means step < X, so the copy is no larger than the field.
    const std::int64_t step = grid.nx > 1 ? static_cast<std::int64_t>(grid.step) : 1;
    const std::int64_t phaseLength = (grid.X + step - 1) / step;
    const auto position = [&](std::int64_t x) { return (x % step) * phaseLength + x / step; };
    rows.rowStride = step * phaseLength;
    rows.planeStride = grid.Y * rows.rowStride;
    rows.centreAt = position(hx);
    rows.values = field;
    if (step > 1) {
        // Left uninitialised here: the team writes every element, each page
        // first touched by the thread that fills it. The team is that of the
        // sums that follow, handed rows in runs of about 16 KiB as they come
        // free, so that a thread late to wake takes fewer.
        const std::int64_t copyValues = grid.Z * rows.planeStride;
        rows.copy = newArray<float>(static_cast<std::size_t>(copyValues), "stepped copy of the field");
        float* copy = rows.copy.get();
        const std::int64_t fieldRows = grid.Z * grid.Y;
        const int rowsPerRun = static_cast<int>(std::max<std::int64_t>(1, 4096 / rows.rowStride));
        parallelFor(teamSize, fieldRows, rowsPerRun, [&](std::int64_t row) {
            if (stop.stopRequested()) {
                return;
            }
            const float* source = field + row * grid.X;
            float* target = copy + row * rows.rowStride;
            for (std::int64_t phase = 0; phase < step; ++phase) {
                float* phaseRow = target + phase * phaseLength;
                std::int64_t j = 0;
                for (std::int64_t x = phase; x < grid.X; x += step, ++j) {
                    phaseRow[j] = source[x];
                }
                std::fill(phaseRow + j, phaseRow + phaseLength, 0.0f);
            }
        });
        rows.values = copy;
    }
    rows.displacements.resize(kernel.entryCount());
    forEachEntry(kernel, [&](std::size_t e, std::int32_t dz, std::int32_t dy, std::int32_t dx) {
        rows.displacements[e] = dz * rows.planeStride + dy * rows.rowStride + position(hx + dx) - rows.centreAt;
    });
    return rows;
}

}  // namespace lithoscope
