// ctypes entry point around lithokit's cell configuration counts at a chosen
// kernel level, so that every level's sieve is checked on one machine.
#include "kernelLevelCap.h"
#include "morphology/cellCounts.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

using namespace lithoscope;

extern "C" {

// The 256 counts of a C-contiguous (Z, Y, X) uint8 image's phase (mask: uint8
// of the same shape, or null), closed at the border (voxels outside the mask
// background) or as a window (only cells wholly inside the mask), into counts. Returns 0, −1 on an exception,
// −2 when this CPU cannot execute the level.
int cellCountsAtLevel(const std::uint8_t* image, std::int64_t Z, std::int64_t Y, std::int64_t X,
                      const std::uint8_t* mask, std::uint8_t phase, int closed, int team, int level,
                      std::int64_t* counts) {
    const KernelLevelCap cap(level);
    if (!cap.executable()) {
        return -2;
    }
    const auto volume = [&](const std::uint8_t* data) {
        LabelVolume v;
        v.data = data;
        v.extent = {Z, Y, X};
        v.stride = {Y * X, X, 1};
        return v;
    };
    const LabelVolume maskVolume = volume(mask);
    CellSelection selection;
    selection.image = volume(image);
    selection.mask = mask == nullptr ? nullptr : &maskVolume;
    selection.phases = {phase};
    selection.maskWindow = closed == 0;
    CellRange range;
    for (int a = 0; a < 3; ++a) {
        range.lo[a] = closed ? -1 : 0;
        range.hi[a] = closed ? selection.image.extent[a] : selection.image.extent[a] - 1;
    }
    try {
        StopSignal stop;
        std::vector<std::int64_t> table;
        countCells(selection, range, team, stop, table);
        std::copy(table.begin(), table.end(), counts);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // extern "C"
