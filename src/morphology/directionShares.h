// The weights of the lattice directions in the discrete Crofton formulas: the
// share of the sphere (the circle in 2-D) nearer to a direction than to any
// other of the lattice's 26 (8) directions ±(i·s_z, j·s_y, k·s_x), i, j, k in
// {−1, 0, 1}. For cubic voxels: axes 0.0915558, face diagonals 0.0739613,
// body diagonals 0.0703913; a rectangular lattice's directions crowd towards
// its long axes, and their shares follow.
#pragma once

#include <array>

namespace lithoscope {

using AxisScale = std::array<double, 3>;  // (z, y, x); positive
using LatticeStep = std::array<int, 3>;   // (i, j, k), not all 0

// The solid angle of the Voronoi cell of step · scale, normalised, among the
// 26 normalised ±steps, over 2π: the 13 shares of a half sphere sum to 1.
// Steps that a reflection or a swap of equally scaled axes carries into one
// another get the same bits.
double sphereShare(const LatticeStep& step, const AxisScale& scale);

// The same on the circle of the plane (y, x) (step[0] and scale[0] unused):
// the 4 shares of a half circle sum to 1.
double circleShare(const LatticeStep& step, const AxisScale& scale);

}  // namespace lithoscope
