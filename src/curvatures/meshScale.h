// The power of two a mesh's coordinates are scaled by before its faces are
// computed. Every per-face and per-vertex quantity is homogeneous in the
// coordinates (lengths of degree 1, areas 2, curvatures −1 and −2, angles 0),
// so scaling by 2^k changes no bit of any result unless an intermediate
// overflows or underflows; and intermediates reach the fourth power of the
// edge lengths (the length of a cross product), which leaves the double range
// for meshes beyond about 1e±77. Such meshes are brought near 1 first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lithoscope {

// 0 for meshes whose coordinates lie within 2^±64 in magnitude (every mesh of
// a physical scale: the face pass sees the coordinates as given), else k such
// that the largest magnitude among the faces' corners times 2^k lies in
// [0.5, 1). Vertices of no face do not count, so a stray far point cannot
// shrink the mesh it is not part of; NaN and infinities are passed over.
int meshScaleExponent(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                      std::size_t vertexCount);

}  // namespace lithoscope
