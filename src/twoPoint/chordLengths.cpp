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
    // A team for a short call costs more to wake than its work.
    team = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(team, image.voxels() >> 20)));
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
    for (int thread = 0; thread < team; ++thread) {
        const std::uint64_t* histogram = histograms.data() + static_cast<std::size_t>(thread) * entries;
        for (std::size_t length = 0; length < entries; ++length) {
            table.chords[length] += histogram[length];
        }
    }
    table.phaseVoxels = phaseVoxels.load(std::memory_order_relaxed);
}

}  // namespace lithoscope
