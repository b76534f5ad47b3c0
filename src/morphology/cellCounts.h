// Exact counts of the configurations of a phase's cells: a cell is the 2×2×2
// block of voxels (2×2 in a 2-D image) whose first corner is (z, y, x), its
// configuration the set of its corners in the phase.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// The phase (one or more labels) of a label image, and how a mask takes part.
struct CellSelection {
    LabelVolume image;
    const LabelVolume* mask = nullptr;  // u8 of the image's extents; nullptr: none
    std::vector<std::uint64_t> phases;  // the phase's labels the element type can hold, as two's complement bits
    bool planar = false;                // cells are the 2×2 squares of plane 0 (a 2-D image)
    bool maskWindow = true;             // true: only cells wholly inside the mask count;
                                        // false: voxels outside the mask are background
};

// The first corners of the cells counted, per axis (z, y, x) the half-open
// [lo, hi) with −1 ≤ lo ≤ hi ≤ extent (planar: z is [0, 1)). Corners outside
// the image are background and outside the mask: [−1, extent) closes the
// phase at the border, [0, extent − 1) keeps the cells inside the image.
struct CellRange {
    std::array<std::int64_t, 3> lo{0, 0, 0};
    std::array<std::int64_t, 3> hi{0, 0, 0};
};

// Configuration index: bit 4·dz + 2·dy + dx set where corner (dz, dy, dx) is
// in the phase (planar: 2·dy + dx).
constexpr int cellClasses3d = 256;
constexpr int cellClasses2d = 16;

// counts (256 entries, 16 when planar) of the counted cells of the range per
// configuration, on `team` threads. Polls stop between planes of work;
// counts are left unwritten when it says stop.
void countCells(const CellSelection& selection, const CellRange& range, int team, StopSignal& stop,
                std::vector<std::int64_t>& counts);

}  // namespace lithoscope
