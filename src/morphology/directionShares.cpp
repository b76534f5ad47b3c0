/*
 * Computes the fraction of directions lying nearest to one lattice step, on the sphere or on the
 * circle. Both entry points first bring step and scale to a canonical order, so symmetric steps
 * run through identical arithmetic. The sphere version collects the other 25 directions, finds the
 * corners of the step's Voronoi cell by testing planes through pairs of them, sorts the corners
 * around the step and adds up a fan of solid angles. The circle version needs just the angular
 * gaps to the nearest direction on either side.
 */
#include "morphology/directionShares.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace lithoscope {

namespace {

constexpr double pi = 3.14159265358979323846;

using Vector = std::array<double, 3>;

double dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vector cross(const Vector& a, const Vector& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vector minus(const Vector& a, const Vector& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Vector unit(const Vector& a) {
    const double length = std::sqrt(dot(a, a));
    return {a[0] / length, a[1] / length, a[2] / length};
}

// The step's magnitudes and the scale with the axes `first` … 2 reordered by
// scale, then by magnitude (largest first): one representative of every step
// that reflections and swaps of equal axes reach, so that they share bits.
void canonical(const LatticeStep& step, const AxisScale& scale, int first, LatticeStep& outStep,
               AxisScale& outScale) {
    std::array<int, 3> order{0, 1, 2};
    // Axes that tie here agree in both scale and magnitude, so whichever order the sort leaves
    // them in gives the same result. With first = 1 axis 0 keeps its place.
    std::sort(order.begin() + first, order.end(), [&](int a, int b) {
        if (scale[a] != scale[b]) {
            return scale[a] < scale[b];
        }
        return std::abs(step[a]) > std::abs(step[b]);
    });
    for (int a = 0; a < 3; ++a) {
        outStep[a] = std::abs(step[order[a]]);
        outScale[a] = scale[order[a]];
    }
}

}  // namespace

double sphereShare(const LatticeStep& given, const AxisScale& givenScale) {
    LatticeStep step;
    AxisScale scale;
    canonical(given, givenScale, 0, step, scale);
    const auto direction = [&scale](const LatticeStep& s) {
        return unit({s[0] * scale[0], s[1] * scale[1], s[2] * scale[2]});
    };
    const Vector p = direction(step);
    std::vector<Vector> others;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int k = -1; k <= 1; ++k) {
                // The canonical step has components 0 or 1, so it matches exactly one triple; its
                // opposite stays among the others and bounds the cell too.
                if ((i != 0 || j != 0 || k != 0) && LatticeStep{i, j, k} != step) {
                    others.push_back(direction({i, j, k}));
                }
            }
        }
    }
    // The cell's corners are the outward normals of the convex hull's facets
    // through p: the planes through p and two others with no point beyond.
    std::vector<Vector> corners;
    for (std::size_t a = 0; a < others.size(); ++a) {
        for (std::size_t b = a + 1; b < others.size(); ++b) {
            Vector n = cross(minus(others[a], p), minus(others[b], p));
            const double length = std::sqrt(dot(n, n));
            if (length < 1e-12) {
                continue;
            }
            n = {n[0] / length, n[1] / length, n[2] / length};
            if (dot(n, p) < 0) {
                n = {-n[0], -n[1], -n[2]};
            }
            // The plane's distance from the centre. No other direction reaching beyond it means
            // none is nearer to n than p is, which makes n a corner of p's cell.
            const double level = dot(n, p);
            const bool facet = std::all_of(others.begin(), others.end(),
                                           [&](const Vector& q) { return dot(n, q) <= level + 1e-12; });
            // A facet holding more than three directions turns up from several pairs; its normal
            // must enter once. The bound is on the squared distance, hence 1e-9 in length.
            const bool known = std::any_of(corners.begin(), corners.end(), [&](const Vector& c) {
                const Vector d = minus(c, n);
                return dot(d, d) < 1e-18;
            });
            if (facet && !known) {
                corners.push_back(n);
            }
        }
    }
    // Corners in turn around p, then the solid angle as a fan of triangles
    // from p (Van Oosterom and Strackee).
    const Vector u = unit(cross(p, std::abs(p[0]) < 0.9 ? Vector{1, 0, 0} : Vector{0, 1, 0}));
    const Vector v = cross(p, u);
    std::sort(corners.begin(), corners.end(), [&](const Vector& a, const Vector& b) {
        return std::atan2(dot(a, v), dot(a, u)) < std::atan2(dot(b, v), dot(b, u));
    });
    double solid = 0;
    for (std::size_t c = 0; c < corners.size(); ++c) {
        const Vector& a = corners[c];
        const Vector& b = corners[(c + 1) % corners.size()];
        // The absolute value makes the triangle's orientation irrelevant, and atan2 stays right
        // when the denominator is not positive.
        solid += 2 * std::atan2(std::abs(dot(p, cross(a, b))), 1 + dot(p, a) + dot(a, b) + dot(b, p));
    }
    return solid / (2 * pi);
}

double circleShare(const LatticeStep& given, const AxisScale& givenScale) {
    LatticeStep step;
    AxisScale scale;
    canonical(given, givenScale, 1, step, scale);
    const double at = std::atan2(step[1] * scale[1], step[2] * scale[2]);
    double before = 2 * pi, after = 2 * pi;
    for (int j = -1; j <= 1; ++j) {
        for (int k = -1; k <= 1; ++k) {
            if ((j != 0 || k != 0) && (j != step[1] || k != step[2])) {
                double turn = std::atan2(j * scale[1], k * scale[2]) - at;
                // The difference of two atan2 values lies within ±2π, so adding 4π keeps fmod's
                // argument positive and the turn in [0, 2π).
                turn = std::fmod(turn + 4 * pi, 2 * pi);
                after = std::min(after, turn);
                before = std::min(before, 2 * pi - turn);
            }
        }
    }
    // Half of each gap belongs to the step. Square pixels and step (0, 0, 1): both gaps are π/4,
    // so the share is π/4 / π = 0.25.
    return (before + after) / 2 / pi;
}

}  // namespace lithoscope
