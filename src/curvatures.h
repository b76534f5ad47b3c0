// Mesh curvatures: per-face geometry, then per-vertex estimates of the signed
// mean curvature, the Gaussian curvature and the mixed area.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lithoscope {

// faces: faceCount rows of three vertex indices, each below vertexCount.
// vertices: vertexCount rows of three coordinates.
// rows: vertexCount rows of three doubles, all written:
// [signed mean curvature, Gaussian curvature, mixed area].
// Both counts must be below 2^31. Throws std::bad_alloc when memory runs out.
void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows);

}  // namespace lithoscope
