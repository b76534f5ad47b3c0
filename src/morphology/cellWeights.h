// What each cell configuration contributes to the Minkowski functionals, as
// small integers (features) whose totals over the counted cells make the
// functionals: the volume exactly, the surface area and the integral of mean
// curvature by discrete Crofton formulas over the 13 directions of a 2×2×2
// cell (4 of a 2×2 one), the Euler characteristic exactly for the phase's
// connectivity (the rest taking the complementary one).
//
// 3-D features, per cell (units in brackets: the share of a shared element),
// one per axis a = z, y, x where the lattice's spacing tells them apart:
//   0 corners in the phase [1/8]
//   1 + a edges along a whose ends differ, 4 pairs each [1/4]
//   4 + a diagonals of the faces normal to a whose ends differ, 4 pairs [1/2]
//   7 body diagonals whose ends differ, 4 pairs [1]
//   8 + a Euler characteristic of the 2 faces normal to a [1/8]
//   11 + a Euler characteristic of the 2 diagonal rectangles through the
//     edges along a [1/4]
//   14 Euler characteristic of the 8 corner triangles, sections by the
//     planes through three neighbours of a corner [1/6]
//   15 Euler characteristic of the cell's share of the phase [1/8]
// 2-D features: 0 corners [1/4], 1 + a edges along a = y, x whose ends
// differ [1/2], 3 diagonals whose ends differ [1], 4 Euler characteristic
// [1/4].
//
// Features that enter every functional with the same coefficient (the three
// axes of cubic voxels, say) are pooled into one term before anything is
// summed, so that maps carry as few running sums as the lattice allows.
#pragma once

#include "morphology/directionShares.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

struct MinkowskiWeights {
    int dims = 3;                        // 3: volume, surface area, integral mean curvature, Euler characteristic;
                                         // 2: area, perimeter, Euler characteristic
    int terms = 8;                       // pooled features
    std::vector<std::int32_t> perClass;  // classes × terms, row-major, classes indexed as in cellCounts.h
    std::vector<double> coefficients;    // functionals × terms: functional k = Σ coefficients[k][t] · total[t]

    int functionals() const { return dims == 3 ? 4 : 3; }
};

// connectivity: 6 or 26 in 3-D (the phase's; in-plane sections take 4 or 8),
// 4 or 8 in 2-D. spacing: the voxel's sides (z, y, x); 2-D ignores z.
MinkowskiWeights minkowskiWeights(int dims, int connectivity, const AxisScale& spacing);

// The raw features of every class (classes × 16 in 3-D, × 5 in 2-D).
std::vector<std::int32_t> cellFeatures(int dims, int connectivity);

// The functionals of cells whose terms add up to `totals`:
// weights.functionals() values into `values`, in the spacing's units.
void functionalsOf(const MinkowskiWeights& weights, const std::int64_t* totals, double* values);

// value per unit volume (area in 2-D) of `cells` voxels or cells: the one
// division every density goes through, so that maps and global calls agree
// to the bit.
double perVolume(double value, std::int64_t cells, const AxisScale& spacing, int dims);

}  // namespace lithoscope
