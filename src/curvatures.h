// Mesh curvatures: per-face geometry, then per-vertex estimates of the signed
// mean curvature, the Gaussian curvature and the mixed area.
#pragma once

#include "common/workControl.h"

#include <cstddef>
#include <cstdint>

namespace lithoscope {

// Told on the calling thread, with endRow growing from call to call up to the
// vertex count, that rows 0 … endRow − 1 are final, so that the caller can
// take them while the team computes the rest. Returning false stops the
// computation.
class RowsReady {
public:
    virtual bool rowsReady(std::size_t endRow) = 0;

protected:
    ~RowsReady() = default;
};

// faces: faceCount rows of three vertex indices, each below vertexCount.
// vertices: vertexCount rows of three coordinates.
// rows: vertexCount rows of three doubles, all written unless stopped:
// [signed mean curvature, Gaussian curvature, mixed area].
// Every row is the same to the bit for any number of threads: each vertex
// adds up its faces in ascending face order. Large meshes run on a team of
// teamSizeFor(0) threads. Both counts must be below 2^31. Throws
// std::bad_alloc when memory runs out, and Stopped when stop or ready asks
// for it (rows not yet reported are then not all written).
void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows, StopSignal& stop, RowsReady& ready);

// The same, and with angleSums non-null angleSums[j] = the sum of vertex j's
// corner angles over its faces, the angle whose deficit row element 1 holds.
void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows, double* angleSums, StopSignal& stop,
                       RowsReady& ready);

}  // namespace lithoscope
