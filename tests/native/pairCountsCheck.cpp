// ctypes entry point around lithokit's exact pair counts at a chosen kernel
// level, so that every level's pair-count kernels are checked on one machine.
#include "kernelLevelCap.h"
#include "pairCounts.h"

#include <algorithm>
#include <cstdint>
#include <exception>

using namespace lithoscope;

extern "C" {

// The counts of a C-contiguous (Z, Y, X) uint8 image's phase (mask: uint8 of
// the same shape, or null), radial (axis −1) or along an axis, into
// phasePairs and pairs (capacity rows). Returns the number of rows, −1 on an
// exception or too small a capacity, −2 when this CPU cannot execute the level.
std::int64_t pairCountsAtLevel(const std::uint8_t* image, std::int64_t Z, std::int64_t Y, std::int64_t X,
                               const std::uint8_t* mask, std::uint8_t phase, int axis, double maxDistance, int team,
                               int level, std::uint64_t* phasePairs, std::uint64_t* pairs, std::int64_t capacity) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    const auto volume = [&](const std::uint8_t* data) {
        LabelVolume v;
        v.data = data;
        v.type = LabelType::u8;
        v.extent = {Z, Y, X};
        v.stride = {Y * X, X, 1};
        return v;
    };
    const LabelVolume maskVolume = volume(mask);
    PhaseSelection selection;
    selection.image = volume(image);
    selection.mask = mask == nullptr ? nullptr : &maskVolume;
    selection.phaseBits = phase;
    try {
        StopSignal stop;
        PairCountTable table;
        const OwnedBox box = OwnedBox::whole(selection.image);
        if (axis < 0) {
            countRadialPairs(selection, maxDistance, box, team, stop, table);
        } else {
            countAxisPairs(selection, axis, static_cast<std::int64_t>(maxDistance), box, team, stop, table);
        }
        const auto rows = static_cast<std::int64_t>(table.pairs.size());
        if (rows > capacity) {
            return -1;
        }
        std::copy(table.phasePairs.begin(), table.phasePairs.end(), phasePairs);
        std::copy(table.pairs.begin(), table.pairs.end(), pairs);
        return rows;
    } catch (const std::exception&) {
        return -1;
    }
}
}
