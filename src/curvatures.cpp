#include "curvatures.h"

#include <cmath>
#include <vector>

namespace lithoscope {

namespace {

// The system's own approximations of π, π/2 and 2π; results depend on them to the bit.
constexpr double halfTurn = 3.1415926;
constexpr double obtuseThreshold = 1.57075;
constexpr double fullTurn = 6.283;

// A vertex's running sums, added to face by face in ascending face order:
// the order in which a scan of all faces for that vertex meets them.
struct alignas(64) VertexSums {
    double angleSum;
    double mixedArea;
    double meanCurvatureVector[3];
    double vertexNormal[3];
};

double length(const double* v) {
    return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
}

// One face: its geometry, then what it adds to each vertex it contains, at
// the first slot holding that vertex.
void addFace(const std::uint32_t* row, const double* vertices, VertexSums* sums) {
    const double* corners[3] = {vertices + 3 * std::size_t{row[0]}, vertices + 3 * std::size_t{row[1]},
                                vertices + 3 * std::size_t{row[2]}};
    const double* p0 = corners[0];
    const double* p1 = corners[1];
    const double* p2 = corners[2];
    double sideA[3];
    double sideB[3];
    for (int k = 0; k < 3; ++k) {
        sideA[k] = p0[k] - p1[k];
        sideB[k] = p0[k] - p2[k];
    }
    const double cross[3] = {sideA[1] * sideB[2] - sideA[2] * sideB[1],
                             sideA[2] * sideB[0] - sideA[0] * sideB[2],
                             sideA[0] * sideB[1] - sideA[1] * sideB[0]};
    const double crossLength = length(cross);
    double unitNormal[3];
    double e[3][3];
    for (int k = 0; k < 3; ++k) {
        unitNormal[k] = cross[k] / crossLength;
        e[0][k] = p1[k] - p0[k];
        e[1][k] = p2[k] - p1[k];
        e[2][k] = p0[k] - p2[k];
    }
    const double lengths[3] = {length(e[0]), length(e[1]), length(e[2])};
    // Cosines from the two unit vectors, component by component, and not
    // clamped: a cosine rounded past ±1 gives NaN.
    double t[3];
    double u[3];
    for (int k = 0; k < 3; ++k) {
        t[k] = (-e[2][k] / lengths[2]) * (e[0][k] / lengths[0]);
        u[k] = (-e[0][k] / lengths[0]) * (e[1][k] / lengths[1]);
    }
    double angles[3];
    angles[0] = std::acos((t[0] + t[1]) + t[2]);
    angles[1] = std::acos((u[0] + u[1]) + u[2]);
    angles[2] = (halfTurn - angles[0]) - angles[1];
    // Every cotangent is a division by a tangent. Corner c divides edge c by
    // tan(a_p) and edge p by tan(a_n), so over the three corners each edge k
    // is only ever divided by the tangent at corner k + 2: three quotients
    // serve all corners, and likewise for the squared lengths.
    const double tangents[3] = {std::tan(angles[0]), std::tan(angles[1]), std::tan(angles[2])};
    double edgeCotangents[3][3];
    double squareCotangents[3];
    for (int edge = 0; edge < 3; ++edge) {
        const double tangent = tangents[(edge + 2) % 3];
        for (int k = 0; k < 3; ++k) {
            edgeCotangents[edge][k] = e[edge][k] / tangent;
        }
        squareCotangents[edge] = (lengths[edge] * lengths[edge]) / tangent;
    }
    const double perimeter = (lengths[0] + lengths[1]) + lengths[2];
    double incenter[3];
    for (int k = 0; k < 3; ++k) {
        incenter[k] = ((lengths[0] * p2[k] + lengths[1] * p0[k]) + lengths[2] * p1[k]) / perimeter;
    }
    const double areaVector[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1],
                                  e[0][2] * e[1][0] - e[0][0] * e[1][2],
                                  e[0][0] * e[1][1] - e[0][1] * e[1][0]};
    const double area = 0.5 * length(areaVector);
    // The threshold sits just below π/2, so a right angle counts as obtuse.
    const bool obtuseFace =
        angles[0] >= obtuseThreshold || angles[1] >= obtuseThreshold || angles[2] >= obtuseThreshold;

    for (std::uint32_t c = 0; c < 3; ++c) {
        if ((c > 0 && row[c] == row[0]) || (c > 1 && row[c] == row[1])) {
            continue;
        }
        const std::uint32_t p = (c + 2) % 3;
        VertexSums& vertex = sums[row[c]];
        vertex.angleSum += angles[c];
        for (int k = 0; k < 3; ++k) {
            vertex.meanCurvatureVector[k] += edgeCotangents[c][k] - edgeCotangents[p][k];
        }
        if (angles[c] >= obtuseThreshold) {
            vertex.mixedArea += 0.5 * area;
        } else if (obtuseFace) {
            vertex.mixedArea += 0.25 * area;
        } else {
            vertex.mixedArea += 0.125 * (squareCotangents[c] + squareCotangents[p]);
        }
        const double* position = corners[c];
        const double offset[3] = {incenter[0] - position[0], incenter[1] - position[1], incenter[2] - position[2]};
        const double weight = 1.0 / length(offset);
        for (int k = 0; k < 3; ++k) {
            vertex.vertexNormal[k] += unitNormal[k] * weight;
        }
    }
}

void finishVertex(VertexSums& vertex, double* row) {
    double* normal = vertex.vertexNormal;
    double* meanCurvatureVector = vertex.meanCurvatureVector;
    row[1] = (fullTurn - vertex.angleSum) / vertex.mixedArea;
    const double normalLength = length(normal);
    for (int k = 0; k < 3; ++k) {
        normal[k] = normal[k] / normalLength;
        meanCurvatureVector[k] = (meanCurvatureVector[k] * 0.25) / vertex.mixedArea;
    }
    const double alignment =
        (meanCurvatureVector[0] * normal[0] + meanCurvatureVector[1] * normal[1]) + meanCurvatureVector[2] * normal[2];
    const double meanCurvature = length(meanCurvatureVector);
    row[0] = alignment < 0.0 ? -meanCurvature : meanCurvature;
    row[2] = vertex.mixedArea;
}

}  // namespace

void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows) {
    // Sweeping the faces once in ascending order and adding into every vertex
    // they contain gives each vertex its faces in the order of a full scan,
    // so the sums keep every bit, in O(V + F).
    std::vector<VertexSums> sums(vertexCount, VertexSums{0.0, 0.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    // Faces reach their vertices in no particular order; fetching the corners
    // and sums of a face some faces ahead hides most of the cache misses.
    constexpr std::size_t lookAhead = 16;
    for (std::size_t f = 0; f < faceCount; ++f) {
        if (f + lookAhead < faceCount) {
            const std::uint32_t* ahead = faces + 3 * (f + lookAhead);
            for (int slot = 0; slot < 3; ++slot) {
                __builtin_prefetch(vertices + 3 * std::size_t{ahead[slot]});
                __builtin_prefetch(&sums[ahead[slot]], 1);
            }
        }
        addFace(faces + 3 * f, vertices, sums.data());
    }
    for (std::size_t j = 0; j < vertexCount; ++j) {
        finishVertex(sums[j], rows + 3 * j);
    }
}

}  // namespace lithoscope
