// Lines of a volume along a lattice direction (components in {-1, 0, 1}):
// every voxel lies on exactly one line. Without wrap-around a line starts
// where stepping back by the direction leaves the volume and ends where
// stepping on does; with wrap-around the lines are the cycles x + t·d
// (mod the extents), each as long as the least common multiple of the
// extents along the direction's nonzero components.
#pragma once

#include "common/labelVolume.h"
#include "twoPoint/lineScan.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

using Direction = std::array<std::int64_t, 3>;  // (z, y, x), its first nonzero component +1

class LatticeLines {
public:
    LatticeLines(const std::array<std::int64_t, 3>& extent, const Direction& direction, bool periodic);

    // Work items: each is one line, or nothing (first() returns 0).
    std::int64_t items() const { return items_; }
    // The first voxel of item i's line and its length in voxels (0: no line).
    std::int64_t first(std::int64_t item, std::int64_t* zyx) const;
    // The longest line's length.
    std::int64_t longest() const { return longest_; }
    const Direction& direction() const { return direction_; }
    bool periodic() const { return periodic_; }

private:
    std::array<std::int64_t, 3> extent_;
    Direction direction_;
    bool periodic_;
    std::int64_t items_ = 0;
    std::int64_t longest_ = 0;
    // Without wrap-around: the start faces, one per nonzero component.
    std::vector<int> faces_;
    // With wrap-around: one voxel of each cycle in the plane where the first
    // nonzero component's coordinate is 0, over the other components' axes
    // (as an index over those axes), and the axes of zero components.
    std::vector<std::int64_t> cycleStarts_;
    std::vector<int> movingAxes_, fixedAxes_;
};

// Classes (see lineScan.h) of the `length` voxels of the line from zyx.
template <typename T>
void classifyLine(const PhaseSelection& selection, const LatticeLines& lines, const std::int64_t* zyx,
                  std::int64_t length, std::uint8_t* out) {
    const LabelVolume& image = selection.image;
    const Direction& d = lines.direction();
    const T phase = static_cast<T>(selection.phaseBits);
    const bool occurs = selection.phaseOccurs;
    std::int64_t at[3] = {zyx[0], zyx[1], zyx[2]};
    for (std::int64_t t = 0; t < length; ++t) {
        const bool in = selection.mask == nullptr || *selection.mask->at(at[0], at[1], at[2]) != 0;
        out[t] = !in ? outsideVoxel
                     : occurs && loadLabel<T>(image.at(at[0], at[1], at[2])) == phase ? phaseVoxel : otherVoxel;
        for (int a = 0; a < 3; ++a) {
            at[a] += d[static_cast<std::size_t>(a)];
            if (lines.periodic()) {
                const std::int64_t n = image.extent[static_cast<std::size_t>(a)];
                at[a] = at[a] == n ? 0 : at[a] < 0 ? n - 1 : at[a];
            }
        }
    }
}

}  // namespace lithoscope
