// The lower envelope of the parabolas of one line: out[x] = min over the
// sites q of g[q] + (squared distance from x to q along the line), sites being
// the positions whose g is finite, plus, when the line's border counts as
// outside the phase, one site of height 0 just beyond each end.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lithoscope {

// Working arrays for lines of up to n voxels (n + 2 sites with the border).
struct EnvelopeScratch {
    std::int64_t* site;   // position of each envelope parabola
    std::int64_t* start;  // first x it is the least at
    double* height;       // its g (exact integers on the integer path)
};

// The envelope of the sites under a family of parabolas: family.below(q, gq,
// p, gp, x) whether q's parabola lies strictly below p's at x (p < q; then
// also at every larger x), family.firstBelow(q, gq, p, gp) the first such x,
// family.at(x, q, gq) a parabola's value. The pops ask below() only, so a
// push divides once at most.
// The line's values lie `stride` apart; the results replace them (every
// site is read before the first result is written).
template <typename Family>
void lowerEnvelope(double* line, std::int64_t n, std::int64_t stride, bool borderOutside, EnvelopeScratch scratch,
                   const Family& family) {
    std::int64_t* v = scratch.site;
    std::int64_t* z = scratch.start;
    double* h = scratch.height;
    std::int64_t k = -1;
    auto push = [&](std::int64_t q, double gq) {
        while (k >= 0 && family.below(q, gq, v[k], h[k], z[k])) {
            --k;
        }
        const std::int64_t from = k < 0 ? 0 : family.firstBelow(q, gq, v[k], h[k]);
        if (from < n) {
            ++k;
            v[k] = q;
            z[k] = from < 0 ? 0 : from;
            h[k] = gq;
        }
    };
    if (borderOutside) {
        push(-1, 0.0);
    }
    for (std::int64_t q = 0; q < n; ++q) {
        const double g = line[q * stride];
        if (g != std::numeric_limits<double>::infinity()) {
            push(q, g);
        }
    }
    if (borderOutside) {
        push(n, 0.0);
    }
    if (k < 0) {
        return;  // every value is infinite already
    }
    std::int64_t j = 0;
    for (std::int64_t x = 0; x < n; ++x) {
        while (j < k && z[j + 1] <= x) {
            ++j;
        }
        line[x * stride] = family.at(x, v[j], h[j]);
    }
}

// Unit spacing: heights and results are exact integers held in doubles.
// The crossing's floor is taken from the double quotient of two exact
// integers N / D: with |N| < 2^53 its rounding error is below 1/D, the least
// distance of a non-integer N / D from an integer, so the floor is exact
// (and a division of doubles costs a fraction of one of integers).
struct IntegerParabolas {
    // N / D < x, i.e. N < x·D with D > 0: integers below 2^53, exact in doubles.
    static bool below(std::int64_t q, double gq, std::int64_t p, double gp, std::int64_t x) {
        return static_cast<double>(q * q - p * p) + (gq - gp) < static_cast<double>(x * 2 * (q - p));
    }
    static std::int64_t firstBelow(std::int64_t q, double gq, std::int64_t p, double gp) {
        const double quotient = (static_cast<double>(q * q - p * p) + (gq - gp)) / static_cast<double>(2 * (q - p));
        // floor by truncation: the portable build calls floor() out of line.
        const auto truncated = static_cast<std::int64_t>(quotient);
        return truncated - (quotient < static_cast<double>(truncated)) + 1;
    }
    static double at(std::int64_t x, std::int64_t q, double gq) {
        const std::int64_t d = x - q;
        return static_cast<double>(d * d + static_cast<std::int64_t>(gq));
    }
};

// Any spacing s: the value of parabola q at x is g[q] + fl(fl((x − q)·s)²),
// and every comparison is made on those very sums, so that the result is the
// least of the values the envelope's parabolas give at x.
struct FloatParabolas {
    double s;
    std::int64_t n;

    double at(std::int64_t x, std::int64_t q, double gq) const {
        const double t = static_cast<double>(x - q) * s;
        return gq + t * t;
    }
    bool below(std::int64_t q, double gq, std::int64_t p, double gp, std::int64_t x) const {
        return at(x, q, gq) < at(x, p, gp);
    }
    // The real crossing, then the first integer at or after it where q's sum
    // is strictly below p's, found by stepping from that guess.
    std::int64_t firstBelow(std::int64_t q, double gq, std::int64_t p, double gp) const {
        const double s2 = s * s;
        const double crossing =
            ((gq - gp) + s2 * static_cast<double>(q * q - p * p)) / (2.0 * s2 * static_cast<double>(q - p));
        const double clamped = std::fmin(std::fmax(crossing, -2.0), static_cast<double>(n) + 1.0);
        auto from = static_cast<std::int64_t>(std::floor(clamped)) + 1;
        while (from > -1 && at(from - 1, q, gq) < at(from - 1, p, gp)) {
            --from;
        }
        while (from <= n && !(at(from, q, gq) < at(from, p, gp))) {
            ++from;
        }
        return from;
    }
};

// Unit spacing: a tile of lines takes the minimum over a window instead of
// the envelope when its rows' windows are short on average: the window of a
// row of lanes reaches at most the square root of the row's largest value,
// and a step of it costs a small fraction of an envelope's push.
constexpr double windowReach = 16.0;

// The largest of `width` values (none NaN, none below 0), in four chains of
// maxima: one chain would wait on each maximum's latency in turn.
inline double largestOf(const double* values, std::int64_t width) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t k = 0;
    for (; k + 4 <= width; k += 4) {
        for (int j = 0; j < 4; ++j) {
            part[j] = std::max(part[j], values[k + j]);
        }
    }
    for (; k < width; ++k) {
        part[0] = std::max(part[0], values[k]);
    }
    return std::max(std::max(part[0], part[1]), std::max(part[2], part[3]));
}

// Whether the n rows of `width` lanes, `stride` apart, have finite values
// whose rows' largest values have square roots of windowReach or less on
// average.
inline bool windowFits(const double* tile, std::int64_t n, std::int64_t width, std::int64_t stride) {
    double reach = 0.0;
    for (std::int64_t t = 0; t < n; ++t) {
        const double largest = largestOf(tile + t * stride, width);
        if (largest == std::numeric_limits<double>::infinity()) {
            return false;
        }
        reach += std::sqrt(largest);
    }
    return reach <= windowReach * static_cast<double>(n);
}

// out(t) = min over d of g(t + d) + d², lane by lane; only |d| with d² below
// the lane's current least can lower it, so the window ends once d² reaches
// the largest least of the row of lanes. Exact integers: the envelope's
// minimum.
inline void windowMinimum(const double* tile, std::int64_t n, std::int64_t width, std::int64_t stride, bool border,
                          double* out, std::int64_t outStride) {
    for (std::int64_t t = 0; t < n; ++t) {
        double* best = out + t * outStride;
        std::copy(tile + t * stride, tile + t * stride + width, best);
        if (border) {
            const auto edge = static_cast<double>(std::min(t + 1, n - t));
            for (std::int64_t k = 0; k < width; ++k) {
                best[k] = std::min(best[k], edge * edge);
            }
        }
        double bound = largestOf(best, width);
        for (std::int64_t d = 1; static_cast<double>(d * d) < bound; ++d) {
            const auto dd = static_cast<double>(d * d);
            if (t >= d) {
                const double* before = tile + (t - d) * stride;
                for (std::int64_t k = 0; k < width; ++k) {
                    best[k] = std::min(best[k], before[k] + dd);
                }
            }
            if (t + d < n) {
                const double* after = tile + (t + d) * stride;
                for (std::int64_t k = 0; k < width; ++k) {
                    best[k] = std::min(best[k], after[k] + dd);
                }
            }
            bound = largestOf(best, width);
        }
    }
}

}  // namespace lithoscope
