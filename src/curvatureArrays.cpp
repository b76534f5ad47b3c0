/*
 * Turns the rows and angle sums of computeCurvatures into separate per-vertex arrays of mean,
 * Gaussian and principal curvature, area and boundary flags. The boundary flags come before the
 * final pass, since they decide which full angle a vertex's angle sum is subtracted from. That
 * pass works on blocks of vertices, and each vertex writes only its own elements, so the team size
 * does not affect the values.
 */
#include "curvatureArrays.h"

#include "curvatures.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace lithoscope {

namespace {

// π to double precision, unlike the shorter constants in curvatures.cpp, so the Gaussian curvature
// here differs slightly from row[1] even at interior vertices.
constexpr double fullTurn = 2.0 * M_PI;
constexpr double halfTurn = M_PI;

// Below this many faces plus vertices one thread is quicker than a team.
constexpr std::size_t minTeamWork = 24576;
// Vertices per share of the pass that writes the arrays.
constexpr std::size_t rowsPerBlock = 4096;

// The distinct edges of a face as (lower, higher) vertex pairs, lower[e] <
// higher[e]; returns how many (0 to 3).
int faceEdges(const std::uint32_t* row, std::uint32_t lower[3], std::uint32_t higher[3]) {
    int edges = 0;
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = row[k];
        const std::uint32_t b = row[(k + 1) % 3];
        if (a == b) {
            continue;
        }
        const std::uint32_t lo = std::min(a, b);
        const std::uint32_t hi = std::max(a, b);
        // A face that repeats a vertex meets the same edge twice: (5, 2, 5) gives (2, 5) once.
        // Listed twice, that edge would look shared by two faces and its ends would not be marked.
        bool seen = false;
        for (int e = 0; e < edges; ++e) {
            seen = seen || (lower[e] == lo && higher[e] == hi);
        }
        if (!seen) {
            lower[edges] = lo;
            higher[edges] = hi;
            ++edges;
        }
    }
    return edges;
}

// The rows and angle sums are final once computed; nothing is taken early.
struct NoEarlyRows : RowsReady {
    // Returning false would make computeCurvatures throw Stopped.
    bool rowsReady(std::size_t) override { return true; }
};

}  // namespace

// Marks both ends of every edge that exactly one face holds; edges held by two or more faces mark
// nothing, and a vertex in no face stays 0. Each index in faces must be below vertexCount, as it
// addresses the arrays unchecked.
void markBoundaryVertices(const std::uint32_t* faces, std::size_t faceCount, std::size_t vertexCount,
                          std::uint8_t* boundary, int teamSize) {
    std::fill(boundary, boundary + vertexCount, std::uint8_t(0));
    if (vertexCount == 0) {
        return;
    }
    const bool shared = teamSize > 1;
    const auto faces64 = static_cast<std::ptrdiff_t>(faceCount);
    const auto vertices64 = static_cast<std::ptrdiff_t>(vertexCount);
    // Every edge listed under its lower vertex: first each vertex's count,
    // then its slots. After the listing, ends[v] is where v's list ends, and
    // v's list starts where v − 1's ends.
    std::unique_ptr<std::size_t[]> ends(new std::size_t[vertexCount]());
#pragma omp parallel for num_threads(teamSize) schedule(static) if (shared)
    for (std::ptrdiff_t f = 0; f < faces64; ++f) {
        std::uint32_t lower[3];
        std::uint32_t higher[3];
        const int edges = faceEdges(faces + 3 * f, lower, higher);
        for (int e = 0; e < edges; ++e) {
            if (shared) {
                __atomic_fetch_add(&ends[lower[e]], 1, __ATOMIC_RELAXED);
            } else {
                ++ends[lower[e]];
            }
        }
    }
    std::size_t total = 0;
    // Turns counts into start slots: 2, 0, 3 become 0, 2, 2 with total 5. The listing then
    // advances each start to its end: 2, 2, 5.
    for (std::size_t v = 0; v < vertexCount; ++v) {
        const std::size_t count = ends[v];
        ends[v] = total;
        total += count;
    }
    std::unique_ptr<std::uint32_t[]> partners(new std::uint32_t[total]);
#pragma omp parallel for num_threads(teamSize) schedule(static) if (shared)
    for (std::ptrdiff_t f = 0; f < faces64; ++f) {
        std::uint32_t lower[3];
        std::uint32_t higher[3];
        const int edges = faceEdges(faces + 3 * f, lower, higher);
        for (int e = 0; e < edges; ++e) {
            // The order within a list depends on the threads' timing; the sort below removes that
            // dependence.
            const std::size_t slot =
                shared ? __atomic_fetch_add(&ends[lower[e]], 1, __ATOMIC_RELAXED) : ends[lower[e]]++;
            partners[slot] = higher[e];
        }
    }
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1024) if (shared)
    for (std::ptrdiff_t v = 0; v < vertices64; ++v) {
        std::uint32_t* first = partners.get() + (v == 0 ? 0 : ends[v - 1]);
        std::uint32_t* last = partners.get() + ends[v];
        std::sort(first, last);
        for (std::uint32_t* run = first; run != last;) {
            std::uint32_t* next = run + 1;
            while (next != last && *next == *run) {
                ++next;
            }
            // A run of length 1 is an edge of one face: the sorted partners 4, 7, 7, 9 mark v, 4
            // and 9, but not 7.
            if (next - run == 1) {
                __atomic_store_n(&boundary[v], std::uint8_t(1), __ATOMIC_RELAXED);
                // Several threads may mark the same partner at once, hence the atomic stores; all
                // write 1.
                __atomic_store_n(&boundary[*run], std::uint8_t(1), __ATOMIC_RELAXED);
            }
            run = next;
        }
    }
}

// Throws Stopped when stopped. A stop inside computeCurvatures leaves every output untouched; one
// noticed after the marking leaves only out.boundary written.
void curvatureArrays(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                     std::size_t vertexCount, const CurvatureArrays& out, StopSignal& stop) {
    std::unique_ptr<double[]> rows(new double[3 * vertexCount]);
    std::unique_ptr<double[]> angleSums(new double[vertexCount]);
    NoEarlyRows ready;
    computeCurvatures(faces, faceCount, vertices, vertexCount, rows.get(), angleSums.get(), stop, ready);
    const int team = faceCount + vertexCount < minTeamWork ? 1 : teamSizeFor(0);
    markBoundaryVertices(faces, faceCount, vertexCount, out.boundary, team);
    if (stop.stopRequested()) {
        throw Stopped();
    }
    // Rounded up, so 4097 vertices give two blocks, the second holding one vertex.
    const auto blocks = static_cast<std::ptrdiff_t>((vertexCount + rowsPerBlock - 1) / rowsPerBlock);
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
    for (std::ptrdiff_t block = 0; block < blocks; ++block) {
        const std::size_t end = std::min(vertexCount, static_cast<std::size_t>(block + 1) * rowsPerBlock);
        for (std::size_t j = static_cast<std::size_t>(block) * rowsPerBlock; j < end; ++j) {
            const double* row = rows.get() + 3 * j;
            // 0.0 − x rather than −x: a zero mean curvature stays +0.
            const double mean = 0.0 - row[0];
            const double area = row[2];
            // The angle defect over the mixed area. A vertex in no face has angle sum and area 0,
            // which gives an infinite Gaussian curvature and NaN for the mean and both principal
            // curvatures.
            const double gaussian = ((out.boundary[j] != 0 ? halfTurn : fullTurn) - angleSums[j]) / area;
            // The principal curvatures solve k² − 2 · mean · k + gaussian = 0: mean 1 and gaussian
            // 0.75 give spread 0.5, so k1 = 1.5 and k2 = 0.5. A negative difference is taken as 0,
            // which makes both equal to the mean; a NaN passes through because it is the first
            // argument of std::max.
            const double spread = std::sqrt(std::max(mean * mean - gaussian, 0.0));
            out.mean[j] = mean;
            out.gaussian[j] = gaussian;
            out.area[j] = area;
            out.k1[j] = mean + spread;
            out.k2[j] = mean - spread;
        }
    }
}

}  // namespace lithoscope
