// Mesh curvatures: per-face geometry, then per-vertex estimates of the signed
// mean curvature, the Gaussian curvature and the mixed area.
#pragma once

#include "workControl.h"

#include <cstddef>
#include <cstdint>

namespace lithoscope {

// faces: faceCount rows of three vertex indices, each below vertexCount.
// vertices: vertexCount rows of three coordinates.
// rows: vertexCount rows of three doubles, all written unless stopped:
// [signed mean curvature, Gaussian curvature, mixed area].
// Every row is the same to the bit for any number of threads: each vertex
// adds up its faces in ascending face order. Large meshes run on a team of
// teamSizeFor(0) threads. Both counts must be below 2^31. Throws
// std::bad_alloc when memory runs out and Stopped (rows then unwritten) when
// stop asks for it.
void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows, StopSignal& stop);

}  // namespace lithoscope
