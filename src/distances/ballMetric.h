// Which offsets a ball of squared radius r2 covers: |o|² < r2, the squared
// length summed axis by axis as the distance map sums it, so that a centre's
// ball holds exactly the voxels its distance says lie inside the phase.
#pragma once

#include "distances/distanceMap.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace lithoscope {

// Unit spacing: exact integers; partial + d² ≤ r2 − 1, the largest d read
// from a table of integer square roots up to the largest r2.
struct IntegerMetric {
    using Radius = std::uint32_t;
    const std::int32_t* roots;

    static std::int64_t term(std::int64_t d, int) { return d * d; }
    static std::int64_t add(std::int64_t partial, std::int64_t term) { return partial + term; }

    // The largest d ≥ 0 with partial + d² < r2, −1 when there is none.
    std::int64_t reach(std::int64_t partial, Radius r2, int) const {
        const std::int64_t room = static_cast<std::int64_t>(r2) - 1 - partial;
        return room < 0 ? -1 : roots[room];
    }
};

// isqrt(m) for m = 0 … largest.
inline std::vector<std::int32_t> integerRoots(std::int64_t largest) {
    std::vector<std::int32_t> roots(static_cast<std::size_t>(largest + 1));
    std::int32_t d = 0;
    for (std::int64_t m = 0; m <= largest; ++m) {
        while (static_cast<std::int64_t>(d + 1) * (d + 1) <= m) {
            ++d;
        }
        roots[static_cast<std::size_t>(m)] = d;
    }
    return roots;
}

// Any spacing: fl(partial + fl(fl(d·s)²)) < r2.
struct FloatMetric {
    using Radius = double;
    std::array<double, 3> spacing;

    double term(std::int64_t d, int axis) const {
        const double t = static_cast<double>(d) * spacing[static_cast<std::size_t>(axis)];
        return t * t;
    }
    static double add(double partial, double term) { return partial + term; }

    std::int64_t reach(double partial, Radius r2, int axis) const {
        if (!(partial < r2)) {
            return -1;
        }
        auto d = static_cast<std::int64_t>(std::sqrt(r2 - partial) / spacing[static_cast<std::size_t>(axis)]);
        while (d > 0 && !(partial + term(d, axis) < r2)) {
            --d;
        }
        while (partial + term(d + 1, axis) < r2) {
            ++d;
        }
        return d;
    }
};

}  // namespace lithoscope
