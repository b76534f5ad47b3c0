// Per-vertex curvatures of a triangle mesh as separate arrays, with the
// Gaussian curvature of vertices on the mesh's boundary taken against a half
// turn and the principal curvatures beside them.
#pragma once

#include "common/workControl.h"

#include <cstddef>
#include <cstdint>

namespace lithoscope {

// One entry per vertex in each array.
struct CurvatureArrays {
    // Mean curvature, positive where the surface bends away from the side
    // its faces' normals point to (a sphere whose faces run counter-clockwise
    // seen from outside): the negated signed mean curvature of
    // computeCurvatures, of the same magnitude to the bit.
    double* mean;
    // Angle defect over the mixed area: (2π − angle sum) / area at interior
    // vertices, (π − angle sum) / area at boundary vertices.
    double* gaussian;
    // Mixed area, computeCurvatures's to the bit.
    double* area;
    // mean ± sqrt(max(mean² − gaussian, 0)).
    double* k1;
    double* k2;
    // 1 for a vertex of an edge that only one face holds, else 0.
    std::uint8_t* boundary;
};

// faces: faceCount rows of three vertex indices, each below vertexCount;
// vertices: vertexCount rows of three coordinates; both counts below 2^31.
// Runs on the team of computeCurvatures. Throws std::bad_alloc, and Stopped
// when stop asks for it (the arrays then partly written).
void curvatureArrays(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                     std::size_t vertexCount, const CurvatureArrays& out, StopSignal& stop);

// boundary[j] = 1 when vertex j lies on an edge that exactly one face holds,
// else 0. An edge is a pair of distinct corners of a face, counted once per
// face that holds it (a face with a repeated corner holds one edge). One
// thread; returns early, boundary unfinished, once stop has stopped.
void markBoundaryVertices(const std::uint32_t* faces, std::size_t faceCount, std::size_t vertexCount,
                          std::uint8_t* boundary, const StopSignal& stop);

}  // namespace lithoscope
