#include "curvatures.h"

#include <cmath>
#include <vector>

namespace lithoscope {

namespace {

// The system's own approximations of π, π/2 and 2π; results depend on them to the bit.
constexpr double halfTurn = 3.1415926;
constexpr double obtuseThreshold = 1.57075;
constexpr double fullTurn = 6.283;

// What the vertex pass reads of a face. Edge k runs from corner k to corner
// k + 1 (mod 3); angle k is the interior angle at corner k.
struct FaceGeometry {
    double unitNormal[3];
    double edges[3][3];
    double edgeLengths[3];
    double cornerAngles[3];
    // tan of each corner angle: every cotangent is a division by one of these,
    // and tan is evaluated once per face instead of once per incident vertex.
    double cornerTangents[3];
    double incenter[3];
    double area;
};

// One face containing a vertex, and the first slot of the face row holding it.
struct Incidence {
    std::uint32_t face;
    std::uint32_t corner;
};

double length(const double* v) {
    return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
}

FaceGeometry faceGeometry(const double* p0, const double* p1, const double* p2) {
    FaceGeometry face;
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
    for (int k = 0; k < 3; ++k) {
        face.unitNormal[k] = cross[k] / crossLength;
        face.edges[0][k] = p1[k] - p0[k];
        face.edges[1][k] = p2[k] - p1[k];
        face.edges[2][k] = p0[k] - p2[k];
    }
    const double(&e)[3][3] = face.edges;
    double* lengths = face.edgeLengths;
    for (int edge = 0; edge < 3; ++edge) {
        lengths[edge] = length(e[edge]);
    }
    // Cosines from the two unit vectors, component by component, and not
    // clamped: a cosine rounded past ±1 gives NaN.
    double t[3];
    double u[3];
    for (int k = 0; k < 3; ++k) {
        t[k] = (-e[2][k] / lengths[2]) * (e[0][k] / lengths[0]);
        u[k] = (-e[0][k] / lengths[0]) * (e[1][k] / lengths[1]);
    }
    double* angles = face.cornerAngles;
    angles[0] = std::acos((t[0] + t[1]) + t[2]);
    angles[1] = std::acos((u[0] + u[1]) + u[2]);
    angles[2] = (halfTurn - angles[0]) - angles[1];
    for (int corner = 0; corner < 3; ++corner) {
        face.cornerTangents[corner] = std::tan(angles[corner]);
    }
    const double perimeter = (lengths[0] + lengths[1]) + lengths[2];
    for (int k = 0; k < 3; ++k) {
        face.incenter[k] = ((lengths[0] * p2[k] + lengths[1] * p0[k]) + lengths[2] * p1[k]) / perimeter;
    }
    const double areaVector[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1],
                                  e[0][2] * e[1][0] - e[0][0] * e[1][2],
                                  e[0][0] * e[1][1] - e[0][1] * e[1][0]};
    face.area = 0.5 * length(areaVector);
    return face;
}

// Incidences grouped by vertex, faces ascending within a vertex: the order in
// which a scan of all faces per vertex would meet them. Vertex j owns entries
// offsets[j] … offsets[j + 1] − 1. A face holding a vertex in two slots counts once.
void buildIncidences(const std::uint32_t* faces, std::size_t faceCount, std::size_t vertexCount,
                     std::vector<std::size_t>& offsets, std::vector<Incidence>& incidences) {
    offsets.assign(vertexCount + 1, 0);
    for (std::size_t f = 0; f < faceCount; ++f) {
        const std::uint32_t* row = faces + 3 * f;
        ++offsets[row[0] + 1];
        if (row[1] != row[0]) {
            ++offsets[row[1] + 1];
        }
        if (row[2] != row[0] && row[2] != row[1]) {
            ++offsets[row[2] + 1];
        }
    }
    for (std::size_t j = 0; j < vertexCount; ++j) {
        offsets[j + 1] += offsets[j];
    }
    incidences.resize(offsets[vertexCount]);
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t f = 0; f < faceCount; ++f) {
        const std::uint32_t* row = faces + 3 * f;
        const auto face = static_cast<std::uint32_t>(f);
        incidences[next[row[0]]++] = {face, 0};
        if (row[1] != row[0]) {
            incidences[next[row[1]]++] = {face, 1};
        }
        if (row[2] != row[0] && row[2] != row[1]) {
            incidences[next[row[2]]++] = {face, 2};
        }
    }
}

void vertexRow(const Incidence* begin, const Incidence* end, const std::vector<FaceGeometry>& geometry,
               const double* vertex, double* row) {
    double angleSum = 0.0;
    double mixedArea = 0.0;
    double meanCurvatureVector[3] = {0.0, 0.0, 0.0};
    double vertexNormal[3] = {0.0, 0.0, 0.0};
    for (const Incidence* incidence = begin; incidence != end; ++incidence) {
        const FaceGeometry& face = geometry[incidence->face];
        const std::uint32_t c = incidence->corner;
        const std::uint32_t n = (c + 1) % 3;
        const std::uint32_t p = (c + 2) % 3;
        const double* angles = face.cornerAngles;
        const double* tangents = face.cornerTangents;
        angleSum += angles[c];
        for (int k = 0; k < 3; ++k) {
            meanCurvatureVector[k] += (face.edges[c][k] / tangents[p]) - (face.edges[p][k] / tangents[n]);
        }
        // The threshold sits just below π/2, so a right angle counts as obtuse.
        if (angles[c] >= obtuseThreshold) {
            mixedArea += 0.5 * face.area;
        } else if (angles[0] >= obtuseThreshold || angles[1] >= obtuseThreshold ||
                   angles[2] >= obtuseThreshold) {
            mixedArea += 0.25 * face.area;
        } else {
            const double leaving = face.edgeLengths[c];
            const double arriving = face.edgeLengths[p];
            mixedArea += 0.125 * ((leaving * leaving) / tangents[p] + (arriving * arriving) / tangents[n]);
        }
        const double offset[3] = {face.incenter[0] - vertex[0], face.incenter[1] - vertex[1],
                                  face.incenter[2] - vertex[2]};
        const double weight = 1.0 / length(offset);
        for (int k = 0; k < 3; ++k) {
            vertexNormal[k] += face.unitNormal[k] * weight;
        }
    }
    row[1] = (fullTurn - angleSum) / mixedArea;
    const double normalLength = length(vertexNormal);
    for (int k = 0; k < 3; ++k) {
        vertexNormal[k] = vertexNormal[k] / normalLength;
        meanCurvatureVector[k] = (meanCurvatureVector[k] * 0.25) / mixedArea;
    }
    const double alignment = (meanCurvatureVector[0] * vertexNormal[0] + meanCurvatureVector[1] * vertexNormal[1]) +
                             meanCurvatureVector[2] * vertexNormal[2];
    const double meanCurvature = length(meanCurvatureVector);
    row[0] = alignment < 0.0 ? -meanCurvature : meanCurvature;
    row[2] = mixedArea;
}

}  // namespace

void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows) {
    std::vector<FaceGeometry> geometry(faceCount);
    std::vector<std::size_t> offsets;
    std::vector<Incidence> incidences;
    buildIncidences(faces, faceCount, vertexCount, offsets, incidences);

    for (std::size_t f = 0; f < faceCount; ++f) {
        const std::uint32_t* row = faces + 3 * f;
        geometry[f] = faceGeometry(vertices + 3 * std::size_t{row[0]}, vertices + 3 * std::size_t{row[1]},
                                   vertices + 3 * std::size_t{row[2]});
    }
    for (std::size_t j = 0; j < vertexCount; ++j) {
        const Incidence* first = incidences.data() + offsets[j];
        const Incidence* last = incidences.data() + offsets[j + 1];
        vertexRow(first, last, geometry, vertices + 3 * j, rows + 3 * j);
    }
}

}  // namespace lithoscope
