#include "curvatures.h"

#include "common/operandOrder.h"
#include "common/outOfMemory.h"
#include "common/teamWork.h"
#include "curvatures/meshScale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace lithoscope {

namespace {

// The system's own approximations of π, π/2 and 2π; results depend on them to the bit.
constexpr double halfTurn = 3.1415926;
constexpr double obtuseThreshold = 1.57075;
constexpr double fullTurn = 6.283;

// What one face adds to the sums of the vertex at one of its corners.
struct CornerTerms {
    double angle;
    double mixedArea;
    double meanCurvatureVector[3];
    double vertexNormal[3];
};

struct alignas(64) FaceTerms {
    CornerTerms corners[3];
};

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

// A face counts once for each distinct vertex, at the first slot holding it.
bool firstSlotOfVertex(const std::uint32_t* row, int slot) {
    return !((slot > 0 && row[slot] == row[0]) || (slot > 1 && row[slot] == row[1]));
}

// One face: its geometry, then the terms it adds to the vertex of each slot
// in cornerMask (bit c for slot c) that does not repeat an earlier vertex;
// the terms of other slots are left unwritten. The corners are taken times
// 2^scale (meshScale.h).
void faceTerms(const std::uint32_t* row, const double* vertices, int scale, unsigned cornerMask,
               FaceTerms& terms) {
    const double* corners[3] = {vertices + 3 * std::size_t{row[0]}, vertices + 3 * std::size_t{row[1]},
                                vertices + 3 * std::size_t{row[2]}};
    double scaledCorners[3][3];
    if (scale != 0) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                scaledCorners[c][k] = std::ldexp(corners[c][k], scale);
            }
            corners[c] = scaledCorners[c];
        }
    }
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

    for (int c = 0; c < 3; ++c) {
        if ((cornerMask & (1u << c)) == 0 || !firstSlotOfVertex(row, c)) {
            continue;
        }
        const int p = (c + 2) % 3;
        CornerTerms& corner = terms.corners[c];
        corner.angle = angles[c];
        for (int k = 0; k < 3; ++k) {
            corner.meanCurvatureVector[k] = edgeCotangents[c][k] - edgeCotangents[p][k];
        }
        if (angles[c] >= obtuseThreshold) {
            corner.mixedArea = 0.5 * area;
        } else if (obtuseFace) {
            corner.mixedArea = 0.25 * area;
        } else {
            // In this order: a NaN on both sides gives the first one's sign.
            corner.mixedArea = 0.125 * addInOrder(squareCotangents[c], squareCotangents[p]);
        }
        const double* position = corners[c];
        const double offset[3] = {incenter[0] - position[0], incenter[1] - position[1], incenter[2] - position[2]};
        const double weight = 1.0 / length(offset);
        for (int k = 0; k < 3; ++k) {
            corner.vertexNormal[k] = unitNormal[k] * weight;
        }
    }
}

void addTerms(const CornerTerms& terms, VertexSums& vertex) {
    vertex.angleSum += terms.angle;
    for (int k = 0; k < 3; ++k) {
        vertex.meanCurvatureVector[k] += terms.meanCurvatureVector[k];
    }
    vertex.mixedArea = addInOrder(vertex.mixedArea, terms.mixedArea);
    for (int k = 0; k < 3; ++k) {
        vertex.vertexNormal[k] += terms.vertexNormal[k];
    }
}

// The row of a vertex whose faces were computed on coordinates times
// 2^scale, in the mesh's own units.
void finishVertex(VertexSums& vertex, int scale, double* row, double* angleSum) {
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
    if (scale != 0) {
        row[0] = std::ldexp(row[0], scale);
        row[1] = std::ldexp(row[1], 2 * scale);
        row[2] = std::ldexp(row[2], -2 * scale);
    }
    if (angleSum != nullptr) {
        *angleSum = vertex.angleSum;
    }
}

constexpr VertexSums noSums = {0.0, 0.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};

// Faces reach their vertices in no particular order; fetching the corners
// and sums of a face some faces ahead hides most of the cache misses.
constexpr std::size_t lookAhead = 16;

// Below this many faces plus vertices a team costs more than it saves.
constexpr std::size_t minTeamWork = 24576;
// Vertex ranges per thread, taken in turn by whichever thread is free, so
// that a thread the system keeps waiting holds up little.
constexpr std::size_t rangesPerThread = 4;
// Faces summarised together by the span of the vertex indices they hold, and
// swept between two questions to the stop signal (well under a millisecond).
constexpr std::size_t facesPerBlock = 256;

struct IndexSpan {
    std::uint32_t lowest;
    std::uint32_t highest;
};

// Sweeps the faces in ascending order, computes those that contain a vertex
// of firstVertex … endVertex − 1 and adds them into those vertices' sums
// (sums[0] is firstVertex's), then finishes their rows. So every vertex meets
// its faces in the order of a full scan, whoever sweeps its range. Blocks of
// faces whose index span (when given) misses the range are skipped unread.
// Returns false, with the rows unwritten, when stopped.
bool sweepRange(const std::uint32_t* faces, std::size_t faceCount, const double* vertices, int scale,
                const IndexSpan* spans, std::size_t firstVertex, std::size_t endVertex, VertexSums* sums, double* rows,
                double* angleSums, StopSignal& stop) {
    const std::size_t owned = endVertex - firstVertex;
    std::fill(sums, sums + owned, noSums);
    // Unsigned: indices below the range wrap past its end.
    const auto local = [&](std::uint32_t index) { return std::size_t{index} - firstVertex; };
    FaceTerms terms;
    const std::size_t blockCount = (faceCount + facesPerBlock - 1) / facesPerBlock;
    for (std::size_t block = 0; block < blockCount; ++block) {
        if (spans != nullptr && (spans[block].highest < firstVertex || spans[block].lowest >= endVertex)) {
            continue;
        }
        if (stop.stopRequested()) {
            return false;
        }
        const std::size_t end = std::min(faceCount, (block + 1) * facesPerBlock);
        for (std::size_t f = block * facesPerBlock; f < end; ++f) {
            const std::uint32_t* row = faces + 3 * f;
            if (f + lookAhead < faceCount) {
                const std::uint32_t* ahead = row + 3 * lookAhead;
                for (int slot = 0; slot < 3; ++slot) {
                    if (local(ahead[slot]) < owned) {
                        __builtin_prefetch(vertices + 3 * std::size_t{ahead[slot]});
                        __builtin_prefetch(sums + local(ahead[slot]), 1);
                    }
                }
            }
            unsigned corners = 0;
            for (int c = 0; c < 3; ++c) {
                if (local(row[c]) < owned && firstSlotOfVertex(row, c)) {
                    corners |= 1u << c;
                }
            }
            if (corners == 0) {
                continue;
            }
            faceTerms(row, vertices, scale, corners, terms);
            for (int c = 0; c < 3; ++c) {
                if ((corners & (1u << c)) != 0) {
                    addTerms(terms.corners[c], sums[local(row[c])]);
                }
            }
        }
    }
    for (std::size_t j = 0; j < owned; ++j) {
        finishVertex(sums[j], scale, rows + 3 * (firstVertex + j),
                     angleSums != nullptr ? angleSums + firstVertex + j : nullptr);
    }
    return true;
}

// The vertices in ranges, each swept by one thread, which adds faces into
// its own vertices only: the same code and bits as one thread sweeping all
// vertices, and no thread waits for another. A face whose corners lie in
// several ranges is computed once for each. Each thread keeps the sums of
// one range at a time, in memory it reuses for its next range. Ranges are
// taken in ascending order; the calling thread hands each finished front
// range to ready, and sweeps a range itself only when none is waiting.
// Returns false when stopped.
bool computeOnTeam(const std::uint32_t* faces, std::size_t faceCount, const double* vertices, int scale,
                   std::size_t vertexCount, double* rows, double* angleSums, StopSignal& stop, RowsReady& ready,
                   int team) {
    const std::size_t blockCount = (faceCount + facesPerBlock - 1) / facesPerBlock;
    std::unique_ptr<IndexSpan[]> spans(new IndexSpan[blockCount]);
    const std::size_t rangeCount = std::min(vertexCount, static_cast<std::size_t>(team) * rangesPerThread);
    const std::size_t largestRange = (vertexCount + rangeCount - 1) / rangeCount;
    std::unique_ptr<VertexSums[]> sumsOfThreads =
        newArray<VertexSums>(static_cast<std::size_t>(team) * largestRange, "per-thread vertex sums");
    std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[rangeCount]);
    for (std::size_t range = 0; range < rangeCount; ++range) {
        finished[range].store(false, std::memory_order_relaxed);
    }
    const auto firstVertexOf = [&](std::size_t range) { return vertexCount * range / rangeCount; };
    const auto blocks = static_cast<std::ptrdiff_t>(blockCount);
    std::atomic<std::size_t> nextRange{0};
    std::atomic<bool> stopped{false};
    // Announces each range finished or stopped: the calling thread sleeps on
    // it when every range is taken, and wakes at least every few milliseconds
    // to poll for a stop.
    WaitWord rangesDone;
    runTeam(team, [&](TeamMember& member) {
        member.forEach(blocks, 16, [&](std::ptrdiff_t block) {
            const std::size_t first = 3 * facesPerBlock * static_cast<std::size_t>(block);
            const std::size_t end = std::min(3 * faceCount, first + 3 * facesPerBlock);
            const auto bounds = std::minmax_element(faces + first, faces + end);
            spans[block] = IndexSpan{*bounds.first, *bounds.second};
        });
        const bool callingThread = member.index() == 0;
        VertexSums* sums = sumsOfThreads.get() + static_cast<std::size_t>(member.index()) * largestRange;
        std::size_t delivered = 0;
        while (!stopped.load(std::memory_order_relaxed)) {
            const std::uint32_t doneBefore = rangesDone.value.load();
            if (callingThread) {
                while (delivered < rangeCount && finished[delivered].load(std::memory_order_acquire)) {
                    ++delivered;
                    if (!ready.rowsReady(firstVertexOf(delivered))) {
                        stopped.store(true, std::memory_order_relaxed);
                        break;
                    }
                }
                if (delivered == rangeCount || stop.stopRequested()) {
                    stopped.store(stopped.load(std::memory_order_relaxed) || delivered < rangeCount,
                                  std::memory_order_relaxed);
                    break;
                }
                if (stopped.load(std::memory_order_relaxed)) {
                    break;
                }
            }
            const std::size_t range = nextRange.fetch_add(1, std::memory_order_relaxed);
            if (range >= rangeCount) {
                if (!callingThread) {
                    break;
                }
                // Everything is taken: wait for the other threads' ranges.
                rangesDone.waitWhile(doneBefore, std::chrono::milliseconds(5));
                continue;
            }
            if (sweepRange(faces, faceCount, vertices, scale, spans.get(), firstVertexOf(range),
                           firstVertexOf(range + 1), sums, rows, angleSums, stop)) {
                finished[range].store(true, std::memory_order_release);
            } else {
                stopped.store(true, std::memory_order_relaxed);
            }
            rangesDone.announce();
        }
    });
    return !stopped.load(std::memory_order_relaxed);
}

}  // namespace

void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows, StopSignal& stop, RowsReady& ready) {
    computeCurvatures(faces, faceCount, vertices, vertexCount, rows, nullptr, stop, ready);
}

void computeCurvatures(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                       std::size_t vertexCount, double* rows, double* angleSums, StopSignal& stop,
                       RowsReady& ready) {
    const int team = vertexCount == 0 || faceCount + vertexCount < minTeamWork ? 1 : teamSizeFor(0);
    const int scale = meshScaleExponent(faces, faceCount, vertices, vertexCount);
    bool finishedAll = false;
    if (team == 1) {
        std::unique_ptr<VertexSums[]> sums = newArray<VertexSums>(vertexCount, "vertex sums");
        finishedAll = sweepRange(faces, faceCount, vertices, scale, nullptr, 0, vertexCount, sums.get(), rows,
                                 angleSums, stop) &&
                      ready.rowsReady(vertexCount);
    } else {
        finishedAll =
            computeOnTeam(faces, faceCount, vertices, scale, vertexCount, rows, angleSums, stop, ready, team);
    }
    if (!finishedAll) {
        throw Stopped();
    }
}

}  // namespace lithoscope
