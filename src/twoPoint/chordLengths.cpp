/*
 * Counts chords by turning lines into voxel classes and passing over them once, remembering only
 * the current run. countChords walks the lines of one axis, side by side unless they run along x;
 * countChordsAlong takes one lattice line at a time and can join a run across a wrapping line's
 * ends. In both, each team member fills its own slice of one histogram array and its own voxel
 * count, and these are summed after the team's work. A stopped count leaves the table sized but
 * all zero.
 */
#include "twoPoint/chordLengths.h"

#include "common/teamWork.h"
#include "twoPoint/lineScan.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace lithoscope {

namespace {

// One line position of a run: `length` phase voxels so far (0: not in a
// run), whether the voxel before the run bounds it, and the previous class.
struct RunState {
    std::uint32_t length = 0;
    bool bounded = false;
    std::uint8_t previous = outsideVoxel;  // the border bounds nothing
};

// Whether a run has a bound before it is settled at its first voxel; it is counted when an inside
// voxel of the other class ends it. Classes 1 2 2 1 add one to histogram[2], while 1 2 2 0 and a
// line starting 2 2 1 add nothing. A run still open at the line's end is not counted, as no step
// closes it.
inline void step(RunState& state, std::uint8_t voxel, std::uint64_t* histogram, std::uint64_t& phaseVoxels) {
    if (voxel == phaseVoxel) {
        if (state.length == 0) {
            state.bounded = state.previous == otherVoxel;
        }
        ++state.length;
        ++phaseVoxels;
    } else {
        if (state.length != 0 && state.bounded && voxel == otherVoxel) {
            ++histogram[state.length];
        }
        state.length = 0;
    }
    state.previous = voxel;
}

}  // namespace

void countChords(const PhaseSelection& selection, int axis, int team, StopSignal& stop, ChordCountTable& table) {
    const LabelVolume& image = selection.image;
    const LineGrid grid(image, axis);
    // Capped before the histograms are sized, since `team` also sets the number of slices.
    team = lineScanTeam(team, image);
    // A counted run has a voxel on both sides, so its length is at most the extent less two and
    // stays inside the slice.
    const auto entries = static_cast<std::size_t>(grid.length);
    table.chords.assign(entries, 0);
    table.phaseVoxels = 0;
    std::vector<std::uint64_t> histograms(static_cast<std::size_t>(team) * entries, 0);
    const std::int64_t Y = image.extent[1], X = image.extent[2];
    std::atomic<std::uint64_t> phaseVoxels{0};
    visitLabelType(image.type, [&](auto zero) {
        using T = decltype(zero);
        runTeam(team, [&](TeamMember& member) {
            std::uint64_t* histogram = histograms.data() + static_cast<std::size_t>(member.index()) * entries;
            // Along x the buffer holds a whole line; otherwise it holds one row across the lanes,
            // with a run state for each lane.
            const std::size_t width = axis == 2 ? entries : static_cast<std::size_t>(X);
            std::vector<std::uint8_t> classes(width);
            std::vector<RunState> states(axis == 2 ? 1 : width);
            std::uint64_t ownVoxels = 0;
            member.forEachNoWait(grid.groups, 1, [&](std::int64_t g) {
                if (stop.stopRequested()) {
                    return;
                }
                std::int64_t zyx[3];
                if (axis == 2) {
                    grid.voxel(g, 0, 0, Y, zyx);
                    classify<T>(selection, zyx, grid.length, classes.data());
                    RunState state;
                    for (std::size_t t = 0; t < entries; ++t) {
                        step(state, classes[t], histogram, ownVoxels);
                    }
                    return;
                }
                // The states are reused from group to group; without the reset a run open at the
                // end of one plane would go on into the next.
                std::fill(states.begin(), states.end(), RunState());
                for (std::int64_t t = 0; t < grid.length; ++t) {
                    grid.voxel(g, t, 0, Y, zyx);
                    classify<T>(selection, zyx, X, classes.data());
                    for (std::size_t k = 0; k < width; ++k) {
                        step(states[k], classes[k], histogram, ownVoxels);
                    }
                }
            });
            phaseVoxels.fetch_add(ownVoxels, std::memory_order_relaxed);
        });
    });
    if (stop.stopped()) {
        return;
    }
    addMemberHistograms(histograms, team, entries, 0, table.chords);
    table.phaseVoxels = phaseVoxels.load(std::memory_order_relaxed);
}

}  // namespace lithoscope

namespace lithoscope {

namespace {

// Runs of one line: every maximal run without `trimmed`, else those bounded
// on both sides by voxels of the other class.
void lineChords(const std::uint8_t* classes, std::int64_t length, bool periodic, bool trimmed,
                std::uint64_t* histogram, std::uint64_t& phaseVoxels) {
    std::int64_t begin = 0;
    std::uint8_t before = outsideVoxel;  // the border bounds nothing
    if (periodic) {
        // Start after a voxel not of the phase: it bounds (or cuts) the run
        // that crosses the line's start, read on as one run.
        std::int64_t gap = 0;
        while (gap < length && classes[gap] == phaseVoxel) {
            ++gap;
        }
        // Nothing ends this run. Entry `length` exists because the caller's slices have one entry
        // more than the longest line.
        if (gap == length) {
            phaseVoxels += static_cast<std::uint64_t>(length);
            if (!trimmed) {
                ++histogram[length];
            }
            return;
        }
        // With classes 2 1 2 2 the gap is at 1, so reading starts at 2 and sees 2 2 2 1: one run
        // of 3. The gap voxel itself is read last, so a wrapping line leaves no run open after the
        // loop.
        begin = gap + 1;
        before = classes[gap];
    }
    std::uint32_t run = 0;
    bool bounded = false;
    for (std::int64_t s = 0; s < length; ++s) {
        const std::uint8_t voxel = classes[(begin + s) % length];
        if (voxel == phaseVoxel) {
            if (run == 0) {
                bounded = before == otherVoxel;
            }
            ++run;
            ++phaseVoxels;
        } else {
            if (run != 0 && (!trimmed || (bounded && voxel == otherVoxel))) {
                ++histogram[run];
            }
            run = 0;
        }
        before = voxel;
    }
    // Only a line without wrap-around gets here with an open run; the border cuts it, so it counts
    // only when untrimmed.
    if (run != 0 && !trimmed) {
        ++histogram[run];
    }
}

}  // namespace

void countChordsAlong(const PhaseSelection& selection, const LatticeLines& lines, bool trimmed, int team,
                      StopSignal& stop, ChordCountTable& table) {
    const LabelVolume& image = selection.image;
    team = lineScanTeam(team, image);
    // Unlike in countChords, an untrimmed run may fill the whole line, hence the extra entry.
    const auto entries = static_cast<std::size_t>(lines.longest()) + 1;
    table.chords.assign(entries, 0);
    table.phaseVoxels = 0;
    std::vector<std::uint64_t> histograms(static_cast<std::size_t>(team) * entries, 0);
    std::atomic<std::uint64_t> phaseVoxels{0};
    visitLabelType(image.type, [&](auto zero) {
        using T = decltype(zero);
        runTeam(team, [&](TeamMember& member) {
            std::uint64_t* histogram = histograms.data() + static_cast<std::size_t>(member.index()) * entries;
            std::vector<std::uint8_t> classes(static_cast<std::size_t>(lines.longest()));
            std::uint64_t ownVoxels = 0;
            member.forEachNoWait(lines.items(), 64, [&](std::int64_t item) {
                if (stop.stopRequested()) {
                    return;
                }
                std::int64_t zyx[3];
                const std::int64_t length = lines.first(item, zyx);
                // Another item covers this line, so counting it here would take its voxels twice.
                if (length == 0) {
                    return;
                }
                classifyLine<T>(selection, lines, zyx, length, classes.data());
                lineChords(classes.data(), length, lines.periodic(), trimmed, histogram, ownVoxels);
            });
            phaseVoxels.fetch_add(ownVoxels, std::memory_order_relaxed);
        });
    });
    if (stop.stopped()) {
        return;
    }
    addMemberHistograms(histograms, team, entries, 0, table.chords);
    table.phaseVoxels = phaseVoxels.load(std::memory_order_relaxed);
}

}  // namespace lithoscope
