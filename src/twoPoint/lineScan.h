// Scans of a label volume along one axis, line by line, for the lineal-path
// and chord counts: the voxel classes of one line position across a row of
// lines at a time, read in place from the caller's memory.
#pragma once

#include "common/labelVolume.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lithoscope {

// 0: outside the mask, 1: inside, not the phase, 2: the phase (inside).
enum VoxelClass : std::uint8_t { outsideVoxel = 0, otherVoxel = 1, phaseVoxel = 2 };

// How the lines along `axis` are walked: in `groups` groups, a group being
// one line when the axis is x, else the lines side by side along x of one
// plane (y for lines along z, z for lines along y), read as rows of lanes.
struct LineGrid {
    int axis;
    std::int64_t length;  // voxels per line
    std::int64_t groups;

    explicit LineGrid(const LabelVolume& volume, int lineAxis)
        : axis(lineAxis), length(volume.extent[static_cast<std::size_t>(lineAxis)]),
          groups(lineAxis == 2 ? volume.extent[0] * volume.extent[1]
                               : volume.extent[static_cast<std::size_t>(1 - lineAxis)]) {}

    // (z, y, x) of position t along the lines of group g, lane k.
    void voxel(std::int64_t g, std::int64_t t, std::int64_t k, std::int64_t extentY, std::int64_t* zyx) const {
        if (axis == 2) {
            zyx[0] = g / extentY;
            zyx[1] = g % extentY;
            zyx[2] = t;
        } else if (axis == 1) {
            zyx[0] = g;
            zyx[1] = t;
            zyx[2] = k;
        } else {
            zyx[0] = t;
            zyx[1] = g;
            zyx[2] = k;
        }
    }
};

// Classes of the `count` voxels along x from (z, y, x), written to out.
template <typename T>
inline void classify(const PhaseSelection& selection, const std::int64_t* zyx, std::int64_t count, std::uint8_t* out) {
    const LabelVolume& image = selection.image;
    const char* labels = image.at(zyx[0], zyx[1], zyx[2]);
    const std::int64_t step = image.stride[2];
    const T phase = static_cast<T>(selection.phaseBits);
    const bool occurs = selection.phaseOccurs;
    if (selection.mask == nullptr) {
        for (std::int64_t k = 0; k < count; ++k) {
            out[k] = occurs && loadLabel<T>(labels + k * step) == phase ? phaseVoxel : otherVoxel;
        }
        return;
    }
    const char* mask = selection.mask->at(zyx[0], zyx[1], zyx[2]);
    const std::int64_t maskStep = selection.mask->stride[2];
    for (std::int64_t k = 0; k < count; ++k) {
        const bool in = mask[k * maskStep] != 0;
        out[k] = !in ? outsideVoxel : occurs && loadLabel<T>(labels + k * step) == phase ? phaseVoxel : otherVoxel;
    }
}

// A team for a short call costs more to wake than its work: one member per
// 2^20 voxels at most.
inline int lineScanTeam(int team, const LabelVolume& image) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(team, image.voxels() >> 20)));
}

// Adds the `team` members' histograms, each `stride` entries apart, entry
// `offset` ... offset + total.size() - 1 of each, into total.
inline void addMemberHistograms(const std::vector<std::uint64_t>& histograms, int team, std::size_t stride,
                                std::size_t offset, std::vector<std::uint64_t>& total) {
    for (int member = 0; member < team; ++member) {
        const std::uint64_t* h = histograms.data() + static_cast<std::size_t>(member) * stride + offset;
        for (std::size_t k = 0; k < total.size(); ++k) {
            total[k] += h[k];
        }
    }
}

}  // namespace lithoscope
