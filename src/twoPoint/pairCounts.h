// Exact two-point pair counts of a label image's phase, with or without a
// mask: for every offset d of a row, the ordered voxel pairs (x, x + d) with x
// in the owned box and x + d anywhere in the volume, both voxels inside the
// volume and the mask (`pairs`) and both in the phase (`phasePairs`).
// Radial rows are the exact distance shells (offset lengths rounded to
// float32), axis rows the lags along one axis, both directions.
// With a second phase, phasePairs are the pairs with x in the first phase
// and x + d in the second. Periodic pairs wrap around the volume: x + d is
// taken modulo the extents. Large rows are counted by exact transforms
// (twoPoint/pairTransform.h) when that is estimated to be faster; both
// paths give the same integers.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

enum class PairPath { chosen, direct, transform };

struct PairOptions {
    const PhaseSelection* second = nullptr;  // the partners' phase (the same mask); nullptr: the first phase
    bool periodic = false;                   // without a mask; always counted by transforms
    PairPath path = PairPath::chosen;        // forced only by tests, which compare the paths
    int leastModuli = 1;                     // primes of the transforms at least: 2 only in tests of the second
    // Offsets fit in these extents rather than the volume's (0: the volume's):
    // for a block of an image extended by its wrapped-around border.
    std::array<std::int64_t, 3> offsetExtent{0, 0, 0};

    std::array<std::int64_t, 3> offsetsWithin(const LabelVolume& volume) const {
        std::array<std::int64_t, 3> n = volume.extent;
        for (int a = 0; a < 3; ++a) {
            if (offsetExtent[a] > 0) {
                n[a] = offsetExtent[a];
            }
        }
        return n;
    }
};

struct PairCountTable {
    std::vector<double> distance;
    std::vector<std::uint64_t> phasePairs;
    std::vector<std::uint64_t> pairs;
};

// Every distinct float32 length, not above maxDistance, of the integer
// offsets that fit in the volume.
void countRadialPairs(const PhaseSelection& selection, double maxDistance, const OwnedBox& box, int team,
                      StopSignal& stop, PairCountTable& table,
                      const PairOptions& options = {});

// Radial rows of voxels of sides `side` (z, y, x): every distinct float32
// physical length, not above maxDistance (in the sides' unit), of the integer
// offsets that fit in the volume; each offset's pairs in the row of its
// length.
void countAnisotropicRadialPairs(const PhaseSelection& selection, const std::array<double, 3>& side,
                                 double maxDistance, const OwnedBox& box, int team, StopSignal& stop,
                                 PairCountTable& table,
                      const PairOptions& options = {});

// Lags 0 … maxLag along `axis` (0, 1 or 2 of (z, y, x)), both directions.
void countAxisPairs(const PhaseSelection& selection, int axis, std::int64_t maxLag, const OwnedBox& box, int team,
                    StopSignal& stop, PairCountTable& table,
                      const PairOptions& options = {});

}  // namespace lithoscope
