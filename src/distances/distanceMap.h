// Exact Euclidean distance maps of a label image's phase: for every voxel of
// the phase, the squared distance from its centre to the nearest voxel centre
// not of the phase, computed by separable passes, one axis at a time, each
// a lower envelope of parabolas along every line of that axis.
//
// A field is a C-contiguous array of doubles of the volume's extents. After
// the passes along some axes it holds, per voxel, the least squared distance
// to a voxel not of the phase reached by moving along those axes only;
// +infinity where there is none. With unit spacing every value is an exact
// integer (so the square root taken at the end is correctly rounded); with
// other spacings each axis' term is fl(fl(d·s)²), the terms added in axis
// order, as scipy.ndimage sums them.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// The voxels of the phase: label equal to any of `phases` (labels as the
// element type's bits; empty: no voxel is of the phase).
struct PhaseLabels {
    LabelVolume image;
    std::vector<std::uint64_t> phases;
};

struct DistanceGeometry {
    std::array<std::int64_t, 3> extent{1, 1, 1};  // (z, y, x)
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    // Per axis: whether the voxels beyond both ends of the lines count as
    // outside the phase (false: they do not exist for the distance).
    std::array<bool, 3> borderOutside{false, false, false};

    bool unitSpacing() const { return spacing[0] == 1.0 && spacing[1] == 1.0 && spacing[2] == 1.0; }
    std::int64_t voxels() const { return extent[0] * extent[1] * extent[2]; }
};

// The first pass: squared distances along `axis` from the labels, written to
// every voxel of field (0 outside the phase).
void phaseLineDistances(const PhaseLabels& labels, int axis, const DistanceGeometry& geometry, double* field,
                        int team, StopSignal& stop);

// Unit spacing only: the passes along x and y of every plane at once, each
// plane in a buffer of its own, written to field as squared distances.
void planeDistances(const PhaseLabels& labels, const DistanceGeometry& geometry, double* field, int team,
                    StopSignal& stop);

// A later pass along `axis`, in place; `root`: the square root of each result
// is stored instead (the last pass of a distance map).
void envelopeLines(double* field, int axis, const DistanceGeometry& geometry, bool root, int team,
                   StopSignal& stop);

// Every pass: along axis `first` (0 or 1) from the labels, then along each
// later axis (axes before `first` must have extent 1); at unit spacing with
// planes enough for the team, the planes' passes first, then the pass along
// z (the same integers in another order). `squared`: leave the squared
// distances, else their square roots.
void distanceMap(const PhaseLabels& labels, int first, const DistanceGeometry& geometry, bool squared,
                 double* field, int team, StopSignal& stop);

// The largest of a field's `count` values (0 for none above 0): whether a
// map holds any voxel of its phase, read on the team.
double largestValue(const double* field, std::int64_t count, int team);

}  // namespace lithoscope
