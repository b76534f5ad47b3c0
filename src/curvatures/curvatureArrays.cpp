#include "curvatures/curvatureArrays.h"

#include "common/outOfMemory.h"
#include "common/teamWork.h"
#include "curvatures.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace lithoscope {

namespace {

// sqrt(max(mean² − gaussian, 0)). Beyond 2^±400 the square would leave the
// double range, so both are scaled by a power of two first (exact, and the
// same bits wherever the plain formula stays in range) and the root back.
double principalSpread(double mean, double gaussian) {
    int exponent = 0;
    if (std::isfinite(mean)) {
        std::frexp(mean, &exponent);
    }
    if (exponent > -400 && exponent < 400) {
        return std::sqrt(std::max(mean * mean - gaussian, 0.0));
    }
    const double scaledMean = std::ldexp(mean, -exponent);
    const double scaledGaussian = std::ldexp(gaussian, -2 * exponent);
    return std::ldexp(std::sqrt(std::max(scaledMean * scaledMean - scaledGaussian, 0.0)), exponent);
}

constexpr double fullTurn = 2.0 * M_PI;
constexpr double halfTurn = M_PI;

// Vertices whose arrays one thread writes quicker than a team wakes up.
constexpr std::size_t minFinishTeamWork = std::size_t(1) << 20;
// Vertices per share of the pass that writes the arrays.
constexpr std::size_t rowsPerBlock = 4096;

// The distinct edges of a face as (lower, higher) vertex pairs, lower[e] <
// higher[e]; returns how many (0 to 3). Inlined into both passes over the
// faces, where it is most of the work.
inline __attribute__((always_inline)) int faceEdges(const std::uint32_t* row, std::uint32_t lower[3], std::uint32_t higher[3]) {
    const std::uint32_t a = row[0];
    const std::uint32_t b = row[1];
    const std::uint32_t c = row[2];
    if (a != b && b != c && c != a) {
        lower[0] = std::min(a, b);
        higher[0] = std::max(a, b);
        lower[1] = std::min(b, c);
        higher[1] = std::max(b, c);
        lower[2] = std::min(c, a);
        higher[2] = std::max(c, a);
        return 3;
    }
    // A repeated corner: one edge, or none when all three are the same.
    if (a == b && b == c) {
        return 0;
    }
    const std::uint32_t other = a == b ? c : a;
    const std::uint32_t repeated = a == b ? a : b;
    lower[0] = std::min(other, repeated);
    higher[0] = std::max(other, repeated);
    return 1;
}

// Marks v and each partner that occurs once in v's list. Short lists (the
// usual three or so) by comparing every pair, long ones sorted.
void markSinglePartners(std::uint32_t v, std::uint32_t* first, std::uint32_t* last, std::uint8_t* boundary) {
    const std::ptrdiff_t count = last - first;
    if (count <= 8) {
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            int equal = 0;
            for (std::ptrdiff_t j = 0; j < count; ++j) {
                equal += first[j] == first[i];
            }
            if (equal == 1) {
                boundary[v] = 1;
                boundary[first[i]] = 1;
            }
        }
        return;
    }
    std::sort(first, last);
    for (std::uint32_t* run = first; run != last;) {
        std::uint32_t* next = run + 1;
        while (next != last && *next == *run) {
            ++next;
        }
        if (next - run == 1) {
            boundary[v] = 1;
            boundary[*run] = 1;
        }
        run = next;
    }
}

// computeCurvatures tells the calling thread as its first rows are done; on
// a team the other threads go on with the rest meanwhile. The boundary needs
// no floating point and one thread: the calling thread finds it then, at the
// first report, beside the team. A failure is kept, to be thrown once the
// team has ended, and stops the computation.
class BoundaryAtFirstRows : public RowsReady {
public:
    BoundaryAtFirstRows(const std::uint32_t* faces, std::size_t faceCount, std::size_t vertexCount,
                        std::uint8_t* boundary, const StopSignal& stop)
        : faces_(faces), faceCount_(faceCount), vertexCount_(vertexCount), boundary_(boundary), stop_(stop) {}

    bool rowsReady(std::size_t) override {
        if (!marked_) {
            marked_ = true;
            try {
                markBoundaryVertices(faces_, faceCount_, vertexCount_, boundary_, stop_);
            } catch (...) {
                failure_ = std::current_exception();
                return false;
            }
        }
        return true;
    }

    // Rethrows the boundary's failure, if any.
    void check() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    const std::uint32_t* faces_;
    std::size_t faceCount_;
    std::size_t vertexCount_;
    std::uint8_t* boundary_;
    const StopSignal& stop_;
    bool marked_ = false;
    std::exception_ptr failure_;
};

}  // namespace

void markBoundaryVertices(const std::uint32_t* faces, std::size_t faceCount, std::size_t vertexCount,
                          std::uint8_t* boundary, const StopSignal& stop) {
    std::fill(boundary, boundary + vertexCount, std::uint8_t(0));
    if (vertexCount == 0) {
        return;
    }
    // Every edge listed under its lower vertex: first each vertex's count,
    // then its slots. After the listing, ends[v] is where v's list ends, and
    // v's list starts where v − 1's ends.
    std::unique_ptr<std::size_t[]> ends(new std::size_t[vertexCount]());
    std::uint32_t lower[3];
    std::uint32_t higher[3];
    for (std::size_t f = 0; f < faceCount; ++f) {
        const int edges = faceEdges(faces + 3 * f, lower, higher);
        for (int e = 0; e < edges; ++e) {
            ++ends[lower[e]];
        }
    }
    std::size_t total = 0;
    for (std::size_t v = 0; v < vertexCount; ++v) {
        const std::size_t count = ends[v];
        ends[v] = total;
        total += count;
    }
    if (stop.stopped()) {
        return;
    }
    std::unique_ptr<std::uint32_t[]> partners(new std::uint32_t[total]);
    for (std::size_t f = 0; f < faceCount; ++f) {
        const int edges = faceEdges(faces + 3 * f, lower, higher);
        for (int e = 0; e < edges; ++e) {
            partners[ends[lower[e]]++] = higher[e];
        }
    }
    if (stop.stopped()) {
        return;
    }
    std::uint32_t* first = partners.get();
    for (std::size_t v = 0; v < vertexCount; ++v) {
        std::uint32_t* last = partners.get() + ends[v];
        markSinglePartners(static_cast<std::uint32_t>(v), first, last, boundary);
        first = last;
    }
}

void curvatureArrays(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                     std::size_t vertexCount, const CurvatureArrays& out, StopSignal& stop) {
    std::unique_ptr<double[]> rows = newArray<double>(3 * vertexCount, "curvature rows");
    std::unique_ptr<double[]> angleSums = newArray<double>(vertexCount, "angle sums");
    BoundaryAtFirstRows ready(faces, faceCount, vertexCount, out.boundary, stop);
    try {
        computeCurvatures(faces, faceCount, vertices, vertexCount, rows.get(), angleSums.get(), stop, ready);
    } catch (const Stopped&) {
        ready.check();
        throw;
    }
    if (stop.stopRequested()) {
        throw Stopped();
    }
    const int team = vertexCount < minFinishTeamWork ? 1 : teamSizeFor(0);
    const auto blocks = static_cast<std::ptrdiff_t>((vertexCount + rowsPerBlock - 1) / rowsPerBlock);
    parallelFor(team, blocks, 1, [&](std::ptrdiff_t block) {
        const std::size_t end = std::min(vertexCount, static_cast<std::size_t>(block + 1) * rowsPerBlock);
        for (std::size_t j = static_cast<std::size_t>(block) * rowsPerBlock; j < end; ++j) {
            const double* row = rows.get() + 3 * j;
            // 0.0 − x rather than −x: a zero mean curvature stays +0.
            const double mean = 0.0 - row[0];
            const double area = row[2];
            const double gaussian = ((out.boundary[j] != 0 ? halfTurn : fullTurn) - angleSums[j]) / area;
            const double spread = principalSpread(mean, gaussian);
            out.mean[j] = mean;
            out.gaussian[j] = gaussian;
            out.area[j] = area;
            out.k1[j] = mean + spread;
            out.k2[j] = mean - spread;
        }
    });
}

}  // namespace lithoscope
