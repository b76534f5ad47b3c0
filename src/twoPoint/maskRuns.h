// Pair counts of a mask made of few long runs per row (a cylindrical core in
// its box, a region to ignore): the overlap of two rows' runs at every shift
// along x is a sum of trapezoids, so all shifts of one row pair cost a few
// additions per pair of runs instead of a popcount per word and shift.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// The runs of set bits of every row of a packed plane set.
struct RowRuns {
    std::int64_t Z = 0, Y = 0;
    std::vector<std::uint64_t> start;  // Z·Y + 1 offsets into bounds, in runs
    std::vector<std::int32_t> bounds;  // first and end (exclusive) x of each run, ascending
    std::uint64_t squaredRuns = 0;     // Σ over rows of their run count squared
};

// Counts the runs of every row (start, squaredRuns); bounds stays empty.
void countRowRuns(const std::uint64_t* packed, std::int64_t Z, std::int64_t Y, std::int64_t rowWords, int team,
                  RowRuns& runs);

// Fills bounds, after countRowRuns.
void findRowRuns(const std::uint64_t* packed, std::int64_t X, std::int64_t rowWords, int team, RowRuns& runs);

// Receives, on worker `thread`, the counts of line `line`: counts[dx + reach]
// for dx = −reach … reach.
using LineCounts = void (*)(void* context, int thread, std::size_t line, const std::uint64_t* counts);

// For every line (dz, dy) and every dx in −reach … reach: the voxels x of the
// owned box with mask(x) and mask(x + (dz, dy, dx)), the partner anywhere in
// the volume. Polls stop between lines.
void countRunOverlaps(const RowRuns& runs, const OwnedBox& box, const std::vector<std::array<std::int64_t, 2>>& lines,
                      std::int64_t reach, int team, StopSignal& stop, LineCounts emit, void* context);

}  // namespace lithoscope
