#include "porosity/porosityMap.h"

#include "common/outOfMemory.h"
#include "common/teamWork.h"
#include "porosity/mapTotals.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace lithoscope {

namespace {

using porosityMaps::AxisWindows;
using porosityMaps::ColumnOps;
using porosityMaps::MapPacking;
using porosityMaps::RowOps;
using porosityMaps::WideWord;
using porosityMaps::axisWindows;
using porosityMaps::porosityOfTotals;
using porosityMaps::slide;

// A part of the grid: planes [plane, planeEnd) and rows [row, rowEnd) of it.
struct Part {
    std::int64_t plane, planeEnd, row, rowEnd;
};

// How the grid is cut into parts, and the team that computes them.
struct PartPlan {
    std::int64_t planeParts = 1;
    std::int64_t rowParts = 1;
    int team = 1;
};

// Rough cost, in word steps, of a part of p grid planes and q grid rows,
// and the image rows its column totals hold.
struct PartShape {
    double work;
    std::int64_t imageRows;
};

// Extra memory the column totals of a team may take where parts of a single
// grid row do not need more.
constexpr std::size_t columnBudgetBytes = std::size_t(64) << 20;
// Word steps worth one more thread (about 2 ms of one): a small map does not
// wake a whole team and wait for its slowest thread, which on a busy host
// costs more than the threads save.
constexpr double workPerThread = 8e6;
// Parts per thread tried at most along each axis.
constexpr std::int64_t partsPerThread = 8;

// Column totals in Column words, row totals and their running sums in Word
// words (the same, or wider for windows whose columns fit the narrower).
template <typename Column, typename Word>
class MapComputation {
public:
    MapComputation(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2, const MapGrid& grid,
                   std::int64_t halfSize, float* map, StopSignal& stop)
        : image_(image), d1_(d1), d2_(d2), map_(map), stop_(stop),
          z_(axisWindows(grid.first[0], grid.count[0], grid.step, halfSize, d0)),
          y_(axisWindows(grid.first[1], grid.count[1], grid.step, halfSize, d1)),
          x_(axisWindows(grid.first[2], grid.count[2], grid.step, halfSize, d2)), nz_(grid.count[0]),
          ny_(grid.count[1]), nx_(grid.count[2]), step_(grid.step), columnFirst_(x_.begin.front()),
          width_(x_.end.back() - x_.begin.front()), side_(2 * halfSize + 1) {
        // The x windows as places in the running sums of a row, which start
        // at the first column any window reads.
        for (std::int64_t i = 0; i < nx_; ++i) {
            xBegin_.push_back(x_.begin[i] - columnFirst_);
            xEnd_.push_back(x_.end[i] - columnFirst_);
        }
        const auto unclipped = [&](std::int64_t i) {
            return halfSize >= 0 && x_.begin[i] == grid.first[2] + i * grid.step - halfSize &&
                   x_.end[i] - x_.begin[i] == side_;
        };
        while (unclippedFirst_ < nx_ && !unclipped(unclippedFirst_)) {
            ++unclippedFirst_;
        }
        unclippedEnd_ = unclippedFirst_;
        while (unclippedEnd_ < nx_ && unclipped(unclippedEnd_)) {
            ++unclippedEnd_;
        }
    }

    void run(int teamSize) {
        const PartPlan plan = planParts(teamSize);
        std::int64_t largestRows = 0;
        for (std::int64_t r = 0; r < plan.rowParts; ++r) {
            const Part part = partOf(plan, r);
            largestRows = std::max(largestRows, imageRowsOf(part));
        }
        const std::int64_t columnsPerThread = largestRows * width_;
        const std::int64_t scratchPerThread = 2 * width_ + 1 + nx_;
        const std::unique_ptr<Column[]> columns =
            newArray<Column>(static_cast<std::size_t>(plan.team * columnsPerThread), "column totals of the map");
        const std::unique_ptr<Word[]> scratch =
            newArray<Word>(static_cast<std::size_t>(plan.team * scratchPerThread), "row totals of the map");
        const std::int64_t partCount = plan.planeParts * plan.rowParts;
        runTeam(plan.team, [&](TeamMember& member) {
            Column* ownColumns = columns.get() + member.index() * columnsPerThread;
            Word* ownScratch = scratch.get() + member.index() * scratchPerThread;
            member.forEachNoWait(partCount, 1, [&](std::int64_t p) {
                if (!stop_.stopped()) {
                    computePart(partOf(plan, p), ownColumns, ownScratch);
                }
            });
        });
        stop_.throwIfStopped();
    }

private:
    Part partOf(const PartPlan& plan, std::int64_t index) const {
        const std::int64_t p = index / plan.rowParts;
        const std::int64_t r = index % plan.rowParts;
        return Part{nz_ * p / plan.planeParts, nz_ * (p + 1) / plan.planeParts, ny_ * r / plan.rowParts,
                    ny_ * (r + 1) / plan.rowParts};
    }

    std::int64_t imageRowsOf(const Part& part) const {
        return part.rowEnd > part.row ? y_.end[part.rowEnd - 1] - y_.begin[part.row] : 0;
    }

    // Planes or rows read for the column totals or the row totals: a
    // window's length to start, then per further grid point the fewer of a
    // slide's and a fresh start's.
    double passes(std::int64_t points, std::int64_t longest) const {
        return points == 0 ? 0.0
                           : static_cast<double>(longest) +
                                 static_cast<double>(points - 1) * static_cast<double>(std::min(2 * step_, longest));
    }

    PartShape shapeOf(std::int64_t planes, std::int64_t rows) const {
        const std::int64_t imageRows = std::min(d1_, (rows - 1) * step_ + y_.longest);
        const double width = static_cast<double>(width_);
        const double columns = passes(planes, z_.longest) * static_cast<double>(imageRows) * width;
        const double perPlane =
            passes(rows, y_.longest) * width + static_cast<double>(rows) * (width + 4.0 * static_cast<double>(nx_));
        return PartShape{columns + static_cast<double>(planes) * perPlane, imageRows};
    }

    // The cut with the shortest estimated time on the team (the total shared
    // out, plus one part for the last thread to finish) whose column totals fit
    // the budget, or else a cut into single grid rows.
    PartPlan planParts(int teamSize) const {
        const PartShape whole = shapeOf(nz_, ny_);
        const int team = static_cast<int>(
            std::min<double>(static_cast<double>(teamSize), 1.0 + whole.work / workPerThread));
        PartPlan best;
        best.team = team;
        double bestTime = std::numeric_limits<double>::infinity();
        const std::int64_t most = partsPerThread * team;
        for (std::int64_t planeParts = 1; planeParts <= std::min(nz_, most); ++planeParts) {
            for (std::int64_t rowParts = 1; rowParts <= std::min(ny_, most); ++rowParts) {
                const std::int64_t parts = planeParts * rowParts;
                const PartShape shape =
                    shapeOf((nz_ + planeParts - 1) / planeParts, (ny_ + rowParts - 1) / rowParts);
                const auto bytes = static_cast<double>(team) * static_cast<double>(shape.imageRows) *
                                   static_cast<double>(width_) * sizeof(Column);
                if (bytes > static_cast<double>(columnBudgetBytes) && rowParts < ny_) {
                    continue;
                }
                const double time = static_cast<double>(parts) * shape.work / team + shape.work;
                if (time < bestTime) {
                    bestTime = time;
                    best.planeParts = planeParts;
                    best.rowParts = rowParts;
                }
            }
        }
        if (bestTime == std::numeric_limits<double>::infinity()) {
            best.planeParts = std::min(nz_, most);
            best.rowParts = ny_;
        }
        return best;
    }

    void computePart(const Part& part, Column* columns, Word* scratch) {
        const std::int64_t rowFirst = y_.begin[part.row];
        ColumnOps<Column> columnOps{image_, d1_, d2_, rowFirst, y_.end[part.rowEnd - 1], columnFirst_, width_, columns};
        Word* totals = scratch;
        Word* prefix = scratch + width_;
        Word* rowTotals = prefix + width_ + 1;
        RowOps<Column, Word> rowOps{columns, rowFirst, width_, totals};
        std::int64_t zBegin = z_.begin[part.plane];
        std::int64_t zEnd = zBegin;
        for (std::int64_t k = part.plane; k < part.planeEnd; ++k) {
            if (stop_.stopRequested()) {
                return;
            }
            slide(zBegin, zEnd, z_.begin[k], z_.end[k], columnOps);
            std::int64_t yBegin = rowFirst;
            std::int64_t yEnd = rowFirst;
            for (std::int64_t j = part.row; j < part.rowEnd; ++j) {
                slide(yBegin, yEnd, y_.begin[j], y_.end[j], rowOps);
                prefix[0] = 0;
                for (std::int64_t x = 0; x < width_; ++x) {
                    prefix[x + 1] = prefix[x] + totals[x];
                }
                rowWindows(prefix, rowTotals);
                porosityOfTotals(rowTotals, nx_, map_ + (k * ny_ + j) * nx_);
            }
        }
    }

    // totals[i] = the window of grid point i in the running sums of a row:
    // at its bounds at the image's edges, and at a fixed stride between them,
    // where no window is clipped (contiguous for a step of 1).
    void rowWindows(const Word* prefix, Word* totals) const {
        for (std::int64_t i = 0; i < unclippedFirst_; ++i) {
            totals[i] = prefix[xEnd_[i]] - prefix[xBegin_[i]];
        }
        if (unclippedFirst_ < unclippedEnd_) {
            const Word* lo = prefix + xBegin_[unclippedFirst_];
            const Word* hi = lo + side_;
            Word* out = totals + unclippedFirst_;
            const std::int64_t count = unclippedEnd_ - unclippedFirst_;
            if (step_ == 1) {
                for (std::int64_t i = 0; i < count; ++i) {
                    out[i] = hi[i] - lo[i];
                }
            } else {
                for (std::int64_t i = 0; i < count; ++i) {
                    out[i] = hi[i * step_] - lo[i * step_];
                }
            }
        }
        for (std::int64_t i = std::max(unclippedEnd_, unclippedFirst_); i < nx_; ++i) {
            totals[i] = prefix[xEnd_[i]] - prefix[xBegin_[i]];
        }
    }

    const std::uint8_t* image_;
    std::int64_t d1_, d2_;
    float* map_;
    StopSignal& stop_;
    AxisWindows z_, y_, x_;
    std::int64_t nz_, ny_, nx_, step_;
    std::int64_t columnFirst_, width_;
    std::vector<std::int64_t> xBegin_, xEnd_;
    // The grid points [unclippedFirst_, unclippedEnd_) along x, whose
    // windows of side_ columns lie inside the image (empty: first ≥ end).
    std::int64_t side_, unclippedFirst_ = 0, unclippedEnd_ = 0;
};

template <typename Column, typename Word>
void computeMap(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2, const MapGrid& grid,
                std::int64_t halfSize, float* map, int teamSize, StopSignal& stop) {
    MapComputation<Column, Word>(image, d0, d1, d2, grid, halfSize, map, stop).run(teamSize);
}

}  // namespace

void porosityMap(const std::uint8_t* image, std::int64_t d0, std::int64_t d1, std::int64_t d2, const MapGrid& grid,
                 std::int64_t halfSize, float* map, int teamSize, StopSignal& stop) {
    if (grid.count[0] <= 0 || grid.count[1] <= 0 || grid.count[2] <= 0) {
        return;
    }
    // The largest window any grid point can have, and its longest column, to
    // choose the words (small integers, exact as doubles).
    double box = 1.0;
    for (const std::int64_t extent : {d0, d1, d2}) {
        box *= static_cast<double>(std::clamp<std::int64_t>(2 * halfSize + 1, 0, extent));
    }
    const bool narrowColumns =
        std::clamp<std::int64_t>(2 * halfSize + 1, 0, d0) <= MapPacking<std::uint32_t>::boxVoxels;
    using Narrow = std::uint32_t;
    if (box <= static_cast<double>(MapPacking<Narrow>::boxVoxels)) {
        computeMap<Narrow, Narrow>(image, d0, d1, d2, grid, halfSize, map, teamSize, stop);
    } else if (box <= static_cast<double>(MapPacking<std::uint64_t>::boxVoxels)) {
        if (narrowColumns) {
            computeMap<Narrow, std::uint64_t>(image, d0, d1, d2, grid, halfSize, map, teamSize, stop);
        } else {
            computeMap<std::uint64_t, std::uint64_t>(image, d0, d1, d2, grid, halfSize, map, teamSize, stop);
        }
    } else if (narrowColumns) {
        computeMap<Narrow, WideWord>(image, d0, d1, d2, grid, halfSize, map, teamSize, stop);
    } else {
        computeMap<WideWord, WideWord>(image, d0, d1, d2, grid, halfSize, map, teamSize, stop);
    }
}

}  // namespace lithoscope
