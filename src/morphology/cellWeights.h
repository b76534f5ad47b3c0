// What each cell configuration contributes to the Minkowski functionals, as
// small integers (features) whose totals over the counted cells make the
// functionals: the volume exactly, the surface area and the integral of mean
// curvature by discrete Crofton formulas over the 13 directions of a 2×2×2
// cell (4 of a 2×2 one), the Euler characteristic exactly for the phase's
// connectivity (the rest taking the complementary one).
//
// 3-D features, per cell (units in brackets: the share of a shared element):
//   0 corners in the phase [1/8]
//   1 edges whose ends differ, 12 axis pairs [1/4]
//   2 face diagonals whose ends differ, 12 pairs [1/2]
//   3 body diagonals whose ends differ, 4 pairs [1]
//   4 Euler characteristic of the 6 faces, sections normal to the axes [1/8]
//   5 Euler characteristic of the 6 diagonal rectangles, sections normal to
//     the face diagonals [1/4]
//   6 Euler characteristic of the 8 corner triangles, sections normal to the
//     body diagonals [1/6]
//   7 Euler characteristic of the cell's share of the phase [1/8]
// 2-D features: 0 corners [1/4], 1 edges whose ends differ [1/2], 2 diagonals
// whose ends differ [1], 3 Euler characteristic [1/4].
#pragma once

#include <cstdint>
#include <vector>

namespace lithoscope {

// Solid angle of each direction's Voronoi cell among the 26 directions ±d of
// a 2×2×2 cell, over 2π: the weight of one of the 13 directions d in the
// mean over the half sphere. Axis, face-diagonal and body-diagonal
// directions; 3·axis + 6·face + 4·body = 1.
constexpr double axisDirectionWeight = 0.09155578240952184;
constexpr double faceDirectionWeight = 0.07396125575215028;
constexpr double bodyDirectionWeight = 0.07039127956463334;

struct MinkowskiWeights {
    int dims = 3;                        // 3: volume, surface area, integral mean curvature, Euler characteristic;
                                         // 2: area, perimeter, Euler characteristic
    int features = 8;                    // 8 in 3-D, 4 in 2-D
    std::vector<std::int32_t> perClass;  // classes × features, row-major, classes indexed as in cellCounts.h

    int functionals() const { return dims == 3 ? 4 : 3; }
};

// connectivity: 6 or 26 in 3-D (the phase's; in-plane sections take 4 or 8),
// 4 or 8 in 2-D.
MinkowskiWeights minkowskiWeights(int dims, int connectivity);

// The functionals of cells whose features add up to `totals`, for cubic
// voxels of edge voxelSize: functionals() values into `values`.
void functionalsOf(const MinkowskiWeights& weights, const std::int64_t* totals, double voxelSize, double* values);

// value per unit volume (area in 2-D) of `cells` voxels or cells: the one
// division every density goes through, so that maps and global calls agree
// to the bit.
double perVolume(double value, std::int64_t cells, double voxelSize, int dims);

}  // namespace lithoscope
