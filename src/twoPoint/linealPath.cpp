#include "twoPoint/linealPath.h"

#include "common/teamWork.h"
#include "twoPoint/lineScan.h"

#include <algorithm>
#include <vector>

// A segment of r + 1 voxels starting at t lies in the phase exactly when the
// run of phase voxels starting at t is at least r + 1 long. Each line is read
// backwards, keeping that run length (capped at maxLength + 1) per line; a
// histogram of the run lengths at the owned first voxels gives every r at once
// by a suffix sum. Likewise for runs inside the mask.

namespace lithoscope {

namespace {

// The table's rows from histograms of run lengths (capped): row r counts the
// runs of at least r + 1 voxels, for r below the cap (longer segments do not
// fit in a line).
void segmentsFromRuns(const std::vector<std::uint64_t>& phaseRuns, const std::vector<std::uint64_t>& insideRuns,
                      SegmentCountTable& table) {
    const std::size_t rows = table.segments.size();
    std::uint64_t phaseAtLeast = 0, insideAtLeast = 0;
    for (std::size_t f = phaseRuns.size() - 1; f >= 1; --f) {
        phaseAtLeast += phaseRuns[f];
        insideAtLeast += insideRuns[f];
        if (f - 1 < rows) {
            table.phaseSegments[f - 1] = phaseAtLeast;
            table.segments[f - 1] = insideAtLeast;
        }
    }
}

}  // namespace

void countLinealSegments(const PhaseSelection& selection, int axis, std::int64_t maxLength, const OwnedBox& box,
                         int team, StopSignal& stop, SegmentCountTable& table) {
    const std::size_t rows = static_cast<std::size_t>(maxLength) + 1;
    table.phaseSegments.assign(rows, 0);
    table.segments.assign(rows, 0);
    const LabelVolume& image = selection.image;
    for (int a = 0; a < 3; ++a) {
        if (box.lo[a] < 0 || box.hi[a] > image.extent[a] || box.lo[a] >= box.hi[a]) {
            return;
        }
    }
    const bool masked = selection.mask != nullptr;
    const LineGrid grid(image, axis);
    team = lineScanTeam(team, image);
    const std::uint32_t cap = static_cast<std::uint32_t>(std::min<std::int64_t>(maxLength + 1, grid.length));
    // Histograms per thread: phase runs, then mask runs, cap + 1 entries each.
    std::vector<std::uint64_t> histograms(static_cast<std::size_t>(team) * 2 * (cap + 1), 0);
    const std::int64_t Y = image.extent[1];
    visitLabelType(image.type, [&](auto zero) {
        using T = decltype(zero);
        runTeam(team, [&](TeamMember& member) {
            std::uint64_t* phaseHistogram =
                histograms.data() + static_cast<std::size_t>(member.index()) * 2 * (cap + 1);
            std::uint64_t* insideHistogram = phaseHistogram + cap + 1;
            // Lines along z or y are walked as rows of the owned x lanes.
            const auto width = static_cast<std::size_t>(box.hi[2] - box.lo[2]);
            std::vector<std::uint32_t> phaseRun(width), insideRun(width);
            std::vector<std::uint8_t> classes(width);
            std::vector<std::uint8_t> line(axis == 2 ? static_cast<std::size_t>(grid.length) : 0);
            member.forEachNoWait(grid.groups, 1, [&](std::int64_t g) {
                if (stop.stopRequested()) {
                    return;
                }
                std::int64_t zyx[3];
                grid.voxel(g, 0, 0, Y, zyx);
                if (axis == 2) {
                    if (zyx[0] < box.lo[0] || zyx[0] >= box.hi[0] || zyx[1] < box.lo[1] || zyx[1] >= box.hi[1]) {
                        return;
                    }
                    classify<T>(selection, zyx, grid.length, line.data());
                    std::uint32_t phaseLength = 0, insideLength = 0;
                    for (std::int64_t t = grid.length - 1; t >= 0; --t) {
                        const std::uint8_t c = line[static_cast<std::size_t>(t)];
                        phaseLength = c == phaseVoxel ? std::min(phaseLength + 1, cap) : 0;
                        insideLength = c != outsideVoxel ? std::min(insideLength + 1, cap) : 0;
                        if (t >= box.lo[2] && t < box.hi[2]) {
                            ++phaseHistogram[phaseLength];
                            if (masked) {
                                ++insideHistogram[insideLength];
                            }
                        }
                    }
                    return;
                }
                // Lines along z or y: a row of x lanes per step, walked backwards.
                const std::int64_t other = axis == 0 ? 1 : 0;
                if (g < box.lo[other] || g >= box.hi[other]) {
                    return;
                }
                std::fill(phaseRun.begin(), phaseRun.end(), 0);
                std::fill(insideRun.begin(), insideRun.end(), 0);
                for (std::int64_t t = grid.length - 1; t >= 0; --t) {
                    grid.voxel(g, t, box.lo[2], Y, zyx);
                    classify<T>(selection, zyx, static_cast<std::int64_t>(width), classes.data());
                    for (std::size_t k = 0; k < width; ++k) {
                        phaseRun[k] = classes[k] == phaseVoxel ? std::min(phaseRun[k] + 1, cap) : 0;
                        insideRun[k] = classes[k] != outsideVoxel ? std::min(insideRun[k] + 1, cap) : 0;
                    }
                    if (t < box.lo[axis] || t >= box.hi[axis]) {
                        continue;
                    }
                    for (std::size_t k = 0; k < width; ++k) {
                        ++phaseHistogram[phaseRun[k]];
                    }
                    if (masked) {
                        for (std::size_t k = 0; k < width; ++k) {
                            ++insideHistogram[insideRun[k]];
                        }
                    }
                }
            });
        });
    });
    if (stop.stopped()) {
        return;
    }
    std::vector<std::uint64_t> phaseTotal(cap + 1, 0), insideTotal(cap + 1, 0);
    addMemberHistograms(histograms, team, 2 * (cap + 1), 0, phaseTotal);
    addMemberHistograms(histograms, team, 2 * (cap + 1), cap + 1, insideTotal);
    if (!masked) {
        // Every voxel is inside: the lines of the owned box times the owned
        // first voxels t with t + r in the line.
        const int others[2] = {axis == 0 ? 1 : 0, axis == 2 ? 1 : 2};
        const auto lines = static_cast<std::uint64_t>((box.hi[others[0]] - box.lo[others[0]]) *
                                                      (box.hi[others[1]] - box.lo[others[1]]));
        std::fill(insideTotal.begin(), insideTotal.end(), 0);
        for (std::size_t f = 1; f <= cap; ++f) {
            // Owned t whose run to the line's end is f long (f = cap: at least cap).
            const std::int64_t last = grid.length - static_cast<std::int64_t>(f);
            const std::int64_t first = f == cap ? 0 : last;
            const std::int64_t from = std::max(first, box.lo[axis]), to = std::min(last, box.hi[axis] - 1);
            insideTotal[f] = to >= from ? lines * static_cast<std::uint64_t>(to - from + 1) : 0;
        }
    }
    segmentsFromRuns(phaseTotal, insideTotal, table);
}

}  // namespace lithoscope

namespace lithoscope {

// Each line's classes, read backwards with the run lengths as above; a
// wrapping line is read twice around so that runs crossing its start are
// whole, the histogram taken on its first round only.
void countLinealSegmentsAlong(const PhaseSelection& selection, const LatticeLines& lines, std::int64_t maxLength,
                              const OwnedBox& box, int team, StopSignal& stop, SegmentCountTable& table) {
    const std::size_t rows = static_cast<std::size_t>(maxLength) + 1;
    table.phaseSegments.assign(rows, 0);
    table.segments.assign(rows, 0);
    const LabelVolume& image = selection.image;
    for (int a = 0; a < 3; ++a) {
        if (box.lo[a] < 0 || box.hi[a] > image.extent[a] || box.lo[a] >= box.hi[a]) {
            return;
        }
    }
    team = lineScanTeam(team, image);
    const std::uint32_t cap = static_cast<std::uint32_t>(std::min<std::int64_t>(maxLength + 1, lines.longest()));
    std::vector<std::uint64_t> histograms(static_cast<std::size_t>(team) * 2 * (cap + 1), 0);
    const Direction& d = lines.direction();
    const std::int64_t rounds = lines.periodic() ? 2 : 1;
    visitLabelType(image.type, [&](auto zero) {
        using T = decltype(zero);
        runTeam(team, [&](TeamMember& member) {
            std::uint64_t* phaseHistogram =
                histograms.data() + static_cast<std::size_t>(member.index()) * 2 * (cap + 1);
            std::uint64_t* insideHistogram = phaseHistogram + cap + 1;
            std::vector<std::uint8_t> line(static_cast<std::size_t>(lines.longest()));
            member.forEachNoWait(lines.items(), 64, [&](std::int64_t item) {
                if (stop.stopRequested()) {
                    return;
                }
                std::int64_t zyx[3];
                const std::int64_t length = lines.first(item, zyx);
                if (length == 0) {
                    return;
                }
                classifyLine<T>(selection, lines, zyx, length, line.data());
                std::uint32_t phaseLength = 0, insideLength = 0;
                for (std::int64_t s = rounds * length - 1; s >= 0; --s) {
                    const std::int64_t t = s % length;
                    const std::uint8_t c = line[static_cast<std::size_t>(t)];
                    phaseLength = c == phaseVoxel ? std::min(phaseLength + 1, cap) : 0;
                    insideLength = c != outsideVoxel ? std::min(insideLength + 1, cap) : 0;
                    if (s >= length) {
                        continue;
                    }
                    bool owned = true;
                    for (int a = 0; a < 3 && owned; ++a) {
                        const std::int64_t at = zyx[a] + t * d[static_cast<std::size_t>(a)];
                        owned = at >= box.lo[a] && at < box.hi[a];
                    }
                    if (owned || lines.periodic()) {
                        ++phaseHistogram[phaseLength];
                        ++insideHistogram[insideLength];
                    }
                }
            });
        });
    });
    if (stop.stopped()) {
        return;
    }
    std::vector<std::uint64_t> phaseTotal(cap + 1, 0), insideTotal(cap + 1, 0);
    addMemberHistograms(histograms, team, 2 * (cap + 1), 0, phaseTotal);
    addMemberHistograms(histograms, team, 2 * (cap + 1), cap + 1, insideTotal);
    segmentsFromRuns(phaseTotal, insideTotal, table);
}

}  // namespace lithoscope
