// The lower envelope of the parabolas of one line: out[x] = min over the
// sites q of g[q] + (squared distance from x to q along the line), sites being
// the positions whose g is finite, plus, when the line's border counts as
// outside the phase, one site of height 0 just beyond each end.
#pragma once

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

inline std::int64_t floorDivide(std::int64_t numerator, std::int64_t denominator) {
    std::int64_t quotient = numerator / denominator;
    if (numerator % denominator != 0 && numerator < 0) {
        --quotient;
    }
    return quotient;
}

// The envelope of the sites under a family of parabolas: family.firstBelow(q,
// gq, p, gp) is the first x where q's parabola lies strictly below p's (p < q),
// family.at(x, q, gq) a parabola's value.
template <typename Family>
void lowerEnvelope(const double* g, std::int64_t n, bool borderOutside, EnvelopeScratch scratch,
                   const Family& family, double* out) {
    std::int64_t* v = scratch.site;
    std::int64_t* z = scratch.start;
    double* h = scratch.height;
    std::int64_t k = -1;
    auto push = [&](std::int64_t q, double gq) {
        std::int64_t from = 0;
        while (k >= 0) {
            from = family.firstBelow(q, gq, v[k], h[k]);
            if (from > z[k]) {
                break;
            }
            --k;
            from = 0;
        }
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
        if (g[q] != std::numeric_limits<double>::infinity()) {
            push(q, g[q]);
        }
    }
    if (borderOutside) {
        push(n, 0.0);
    }
    if (k < 0) {
        for (std::int64_t x = 0; x < n; ++x) {
            out[x] = std::numeric_limits<double>::infinity();
        }
        return;
    }
    std::int64_t j = 0;
    for (std::int64_t x = 0; x < n; ++x) {
        while (j < k && z[j + 1] <= x) {
            ++j;
        }
        out[x] = family.at(x, v[j], h[j]);
    }
}

// Unit spacing: heights and results are exact integers held in doubles
// (below 2^53), compared and divided as integers.
struct IntegerParabolas {
    static std::int64_t firstBelow(std::int64_t q, double gq, std::int64_t p, double gp) {
        const auto hq = static_cast<std::int64_t>(gq), hp = static_cast<std::int64_t>(gp);
        return floorDivide(q * q - p * p + hq - hp, 2 * (q - p)) + 1;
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

}  // namespace lithoscope
