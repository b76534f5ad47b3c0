/*
 * Numbers the lines of a volume along a lattice direction so that a caller can share them out by
 * item index. The constructor settles the item count and the longest length; first() then decodes
 * an index into a start voxel without changing any state. Without wrap-around the items are the
 * voxels of the entry faces; with it they are pairs of a cycle and a position on the fixed axes.
 */
#include "twoPoint/latticeLines.h"

#include <algorithm>
#include <numeric>

namespace lithoscope {

// The direction needs a nonzero component, as movingAxes_[0] is read in both modes, and the
// extents must be positive.
LatticeLines::LatticeLines(const std::array<std::int64_t, 3>& extent, const Direction& direction, bool periodic)
    : extent_(extent), direction_(direction), periodic_(periodic) {
    for (int a = 0; a < 3; ++a) {
        (direction_[static_cast<std::size_t>(a)] != 0 ? movingAxes_ : fixedAxes_).push_back(a);
    }
    if (!periodic_) {
        // Face a: the voxels whose coordinate a is where lines along d enter.
        faces_ = movingAxes_;
        std::int64_t planes = 0;
        for (int a : faces_) {
            // Voxels on an edge shared by two faces are numbered twice. Extents (4, 5, 6) with d =
            // (1, 1, 0) give 30 + 24 = 54 items for 48 lines; first() returns 0 for the other 6.
            planes += extent_[0] * extent_[1] * extent_[2] / extent_[static_cast<std::size_t>(a)];
        }
        items_ = planes;
        std::int64_t shortest = extent_[static_cast<std::size_t>(movingAxes_[0])];
        for (int a : movingAxes_) {
            shortest = std::min(shortest, extent_[static_cast<std::size_t>(a)]);
        }
        longest_ = shortest;
        return;
    }
    std::int64_t cycle = 1;
    for (int a : movingAxes_) {
        cycle = std::lcm(cycle, extent_[static_cast<std::size_t>(a)]);
    }
    longest_ = cycle;
    // Stepping one cycle of the first moving axis moves the others by its
    // extent times their component: mark each orbit of that step once.
    const int lead = movingAxes_[0];
    const std::int64_t leadExtent = extent_[static_cast<std::size_t>(lead)];
    std::int64_t planeSize = 1;
    for (std::size_t k = 1; k < movingAxes_.size(); ++k) {
        planeSize *= extent_[static_cast<std::size_t>(movingAxes_[k])];
    }
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(planeSize), 0);
    // With moving extents 4 and 6 a cycle has 12 voxels and the step is 4 mod 6, so the orbits are
    // 0 4 2 and 1 5 3: two cycles, 24 voxels in all.
    for (std::int64_t start = 0; start < planeSize; ++start) {
        if (seen[static_cast<std::size_t>(start)]) {
            continue;
        }
        cycleStarts_.push_back(start);
        std::int64_t at = start;
        // The step is a shift modulo the extents and so can be undone; the orbit must come back to
        // `start`, which ends the loop.
        do {
            seen[static_cast<std::size_t>(at)] = 1;
            // Decompose, step and recompose the index over the other moving axes.
            std::int64_t next = 0, rest = at;
            std::int64_t scale = planeSize;
            for (std::size_t k = 1; k < movingAxes_.size(); ++k) {
                const auto a = static_cast<std::size_t>(movingAxes_[k]);
                scale /= extent_[a];
                const std::int64_t coordinate = rest / scale;
                rest %= scale;
                // % keeps the sign of a negative value, hence the second one: coordinate 1 less 4,
                // modulo 6, is first −3 and then 3.
                const std::int64_t moved = ((coordinate + leadExtent * direction_[a]) % extent_[a] + extent_[a]) % extent_[a];
                next += moved * scale;
            }
            at = next;
        } while (at != start);
    }
    std::int64_t fixedSize = 1;
    for (int a : fixedAxes_) {
        fixedSize *= extent_[static_cast<std::size_t>(a)];
    }
    items_ = static_cast<std::int64_t>(cycleStarts_.size()) * fixedSize;
}

std::int64_t LatticeLines::first(std::int64_t item, std::int64_t* zyx) const {
    if (periodic_) {
        std::int64_t fixedSize = 1;
        for (int a : fixedAxes_) {
            fixedSize *= extent_[static_cast<std::size_t>(a)];
        }
        std::int64_t fixedIndex = item % fixedSize;
        std::int64_t planeIndex = cycleStarts_[static_cast<std::size_t>(item / fixedSize)];
        for (auto k = fixedAxes_.size(); k-- > 0;) {
            const auto a = static_cast<std::size_t>(fixedAxes_[k]);
            zyx[a] = fixedIndex % extent_[a];
            fixedIndex /= extent_[a];
        }
        // The last axis varies fastest, matching the scales used when the orbits were marked.
        for (std::size_t k = movingAxes_.size(); k-- > 1;) {
            const auto a = static_cast<std::size_t>(movingAxes_[k]);
            zyx[a] = planeIndex % extent_[a];
            planeIndex /= extent_[a];
        }
        zyx[movingAxes_[0]] = 0;
        return longest_;
    }
    // Item i: a voxel of face faces_[f], skipped when an earlier face holds it.
    std::int64_t rest = item;
    // With the 54 items above, item 40 passes the 30 of face z and leaves 10 on face y, which is
    // voxel (1, 0, 4). Its line has min(4 − 1, 5 − 0) = 3 voxels.
    for (std::size_t f = 0; f < faces_.size(); ++f) {
        const auto a = static_cast<std::size_t>(faces_[f]);
        const std::int64_t size = extent_[0] * extent_[1] * extent_[2] / extent_[a];
        if (rest >= size) {
            rest -= size;
            continue;
        }
        for (std::size_t b = 3; b-- > 0;) {
            if (b == a) {
                continue;
            }
            zyx[b] = rest % extent_[b];
            rest /= extent_[b];
        }
        const auto entry = [&](std::size_t axis) { return direction_[axis] > 0 ? 0 : extent_[axis] - 1; };
        zyx[a] = entry(a);
        for (std::size_t e = 0; e < f; ++e) {
            const auto b = static_cast<std::size_t>(faces_[e]);
            if (zyx[b] == entry(b)) {
                return 0;
            }
        }
        std::int64_t length = extent_[a];
        for (int m : movingAxes_) {
            const auto b = static_cast<std::size_t>(m);
            // The steps left on this axis before the line leaves the volume, the start voxel
            // included.
            length = std::min(length, direction_[b] > 0 ? extent_[b] - zyx[b] : zyx[b] + 1);
        }
        return length;
    }
    return 0;
}

}  // namespace lithoscope
