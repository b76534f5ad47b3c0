// The curvature computation read literally, with every per-face table held
// for the whole call and a scan of all faces for every vertex (O(V·F)): the
// reference for meshes too large for the Python one. The tests and
// bench/curvatures.py load it through lithodev.yardsticks and compare the
// module's rows with it bit for bit.
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using Vector = std::vector<double>;
using Vectors = std::vector<std::vector<double>>;

// The parentheses fix the order of the additions; another grouping could change the last bit.
double length(const double* v) {
    return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
}

}  // namespace

extern "C" void literalCurvatures(const std::uint32_t* faces, std::int32_t faceCount, const double* vertices,
                                  std::int32_t vertexCount, double* rows) {
    // A count of zero or below is treated as an empty table.
    const std::size_t F = faceCount > 0 ? static_cast<std::size_t>(faceCount) : 0;
    const std::size_t V = vertexCount > 0 ? static_cast<std::size_t>(vertexCount) : 0;
    Vectors result(V, Vector(3, 0.0));
    Vector meanCurvatureVector(3, 0.0);
    Vector vertexNormal(3, 0.0);
    // The first loop fills these tables face by face and the vertex loop only reads them.
    Vectors faceUnitNormal(F, Vector(3, 0.0)), faceSideA(F, Vector(3, 0.0)), faceSideB(F, Vector(3, 0.0)),
        faceCross(F, Vector(3, 0.0)), faceEdgeLengths(F, Vector(3, 0.0)), faceCornerAngles(F, Vector(3, 0.0)),
        faceIncenter(F, Vector(3, 0.0)), faceEdge0(F, Vector(3, 0.0)), faceEdge1(F, Vector(3, 0.0)),
        faceEdge2(F, Vector(3, 0.0));
    Vector faceCrossLength(F, 0.0), facePerimeter(F, 0.0), faceArea(F, 0.0);
    Vector vertexAngleSum(V, 0.0);

    for (std::size_t f = 0; f < F; ++f) {
        const double* p0 = vertices + 3 * faces[3 * f];
        const double* p1 = vertices + 3 * faces[3 * f + 1];
        const double* p2 = vertices + 3 * faces[3 * f + 2];
        double* a = faceSideA[f].data();
        double* b = faceSideB[f].data();
        // Both sides point towards p0, and the two sign changes cancel in the cross product, so
        // the normal follows the winding p0, p1, p2.
        for (int k = 0; k < 3; ++k) {
            a[k] = p0[k] - p1[k];
            b[k] = p0[k] - p2[k];
        }
        double* c = faceCross[f].data();
        c[0] = a[1] * b[2] - a[2] * b[1];
        c[1] = a[2] * b[0] - a[0] * b[2];
        c[2] = a[0] * b[1] - a[1] * b[0];
        faceCrossLength[f] = length(c);
        for (int k = 0; k < 3; ++k) {
            faceUnitNormal[f][k] = c[k] / faceCrossLength[f];
        }
        double* e0 = faceEdge0[f].data();
        double* e1 = faceEdge1[f].data();
        double* e2 = faceEdge2[f].data();
        // Edge k leaves corner k and ends at the next one. The vertex loop relies on this
        // numbering.
        for (int k = 0; k < 3; ++k) {
            e0[k] = p1[k] - p0[k];
            e1[k] = p2[k] - p1[k];
            e2[k] = p0[k] - p2[k];
        }
        double* l = faceEdgeLengths[f].data();
        l[0] = length(e0);
        l[1] = length(e1);
        l[2] = length(e2);
        double t[3], u[3];
        // t sums to the cosine at corner 0, between the directions to p2 and p1; u does the same
        // at corner 1, towards p0 and p2.
        for (int k = 0; k < 3; ++k) {
            t[k] = (-e2[k] / l[2]) * (e0[k] / l[0]);
            u[k] = (-e0[k] / l[0]) * (e1[k] / l[1]);
        }
        double* angle = faceCornerAngles[f].data();
        angle[0] = std::acos((t[0] + t[1]) + t[2]);
        angle[1] = std::acos((u[0] + u[1]) + u[2]);
        // The third angle is what remains of the shortened constant, not a third acos, so a more
        // precise value of pi would change the results.
        angle[2] = (3.1415926 - angle[0]) - angle[1];
        facePerimeter[f] = (l[0] + l[1]) + l[2];
        // Each corner is weighted by the length of the opposite edge. For (0,0,0), (3,0,0),
        // (0,4,0) the lengths are 3, 5, 4 and the incenter is (12/12, 12/12, 0) = (1, 1, 0).
        for (int k = 0; k < 3; ++k) {
            faceIncenter[f][k] = ((l[0] * p2[k] + l[1] * p0[k]) + l[2] * p1[k]) / facePerimeter[f];
        }
        // Mathematically the length of d equals faceCrossLength, but it is built from other
        // differences and may round differently.
        const double d[3] = {e0[1] * e1[2] - e0[2] * e1[1], e0[2] * e1[0] - e0[0] * e1[2],
                             e0[0] * e1[1] - e0[1] * e1[0]};
        faceArea[f] = 0.5 * length(d);
    }

    for (std::uint32_t j = 0; j < V; ++j) {
        meanCurvatureVector.assign(3, 0.0);
        vertexNormal.assign(3, 0.0);
        std::vector<std::uint32_t> incidentFaces;
        if (faceCount > 0) {
            for (std::size_t k = 0; k < F; ++k) {
                // A face is listed once even if it names j twice. Ascending face order also fixes
                // the order of the sums below.
                if (faces[3 * k] == j || faces[3 * k + 1] == j || faces[3 * k + 2] == j) {
                    incidentFaces.push_back(static_cast<std::uint32_t>(k));
                }
            }
        }
        double* row = result[j].data();
        for (std::uint32_t f : incidentFaces) {
            // c is the corner at j, n the next and p the previous one: for j in second place they
            // are 1, 2 and 0.
            const int c = faces[3 * f] == j ? 0 : faces[3 * f + 1] == j ? 1 : 2;
            const int n = (c + 1) % 3;
            const int p = (c + 2) % 3;
            const double* angle = faceCornerAngles[f].data();
            const double* edges[3] = {faceEdge0[f].data(), faceEdge1[f].data(), faceEdge2[f].data()};
            vertexAngleSum[j] += angle[c];
            for (int k = 0; k < 3; ++k) {
                // Edge c leaves j and lies opposite corner p; edge p arrives at j and lies
                // opposite n, so subtracting it turns it outward as well. Each edge is weighted by
                // the cotangent of its opposite angle.
                meanCurvatureVector[k] += (edges[c][k] / std::tan(angle[p])) - (edges[p][k] / std::tan(angle[n]));
            }
            // The vertex's share of the face area. The threshold lies just under pi/2, so a right
            // angle takes the obtuse branches: a 3-4-5 triangle of area 6 gives 3 to its right
            // corner and 1.5 to each other corner.
            if (angle[c] >= 1.57075) {
                row[2] += 0.5 * faceArea[f];
            } else if (angle[0] >= 1.57075 || angle[1] >= 1.57075 || angle[2] >= 1.57075) {
                row[2] += 0.25 * faceArea[f];
            } else {
                const double* l = faceEdgeLengths[f].data();
                // The Voronoi share for an acute face. An equilateral triangle of side 2 gives
                // 0.125 · (4 + 4) / 1.732 = 0.577, a third of its area.
                row[2] += 0.125 * ((l[c] * l[c]) / std::tan(angle[p]) + (l[p] * l[p]) / std::tan(angle[n]));
            }
            const double offset[3] = {faceIncenter[f][0] - vertices[3 * j], faceIncenter[f][1] - vertices[3 * j + 1],
                                      faceIncenter[f][2] - vertices[3 * j + 2]};
            // Faces whose incenter is nearer to the vertex weigh more in its normal.
            const double w = 1.0 / length(offset);
            for (int k = 0; k < 3; ++k) {
                vertexNormal[k] += faceUnitNormal[f][k] * w;
            }
        }
        // The angle defect over the area, which must be complete by now. A vertex in no face has
        // area 0 and ends with the row NaN, infinity, 0.
        row[1] = (6.283 - vertexAngleSum[j]) / row[2];
        const double normalLength = length(vertexNormal.data());
        for (int k = 0; k < 3; ++k) {
            vertexNormal[k] = vertexNormal[k] / normalLength;
        }
        for (int k = 0; k < 3; ++k) {
            meanCurvatureVector[k] = (meanCurvatureVector[k] * 0.25) / row[2];
        }
        const double dot = (meanCurvatureVector[0] * vertexNormal[0] + meanCurvatureVector[1] * vertexNormal[1]) +
                           meanCurvatureVector[2] * vertexNormal[2];
        const double meanCurvature = length(meanCurvatureVector.data());
        // The sign compares the curvature vector with the normal: a convex vertex with outward
        // normals has edges falling away from the normal, so its value is negative.
        row[0] = dot < 0.0 ? -meanCurvature : meanCurvature;
    }

    for (std::size_t j = 0; j < V; ++j) {
        for (int k = 0; k < 3; ++k) {
            rows[3 * j + k] = result[j][k];
        }
    }
}
