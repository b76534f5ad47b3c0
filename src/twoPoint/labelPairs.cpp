/*
 * Builds lists of offsets grouped into rows, and counts for each row the voxel pairs that share a
 * nonzero label. The list builders emit one offset of each pair d and −d; countLabelPairs supplies
 * the other, by a second pass or by doubling. It first cuts each axis into stretches with a
 * constant partner shift, so the innermost loops need no bounds or wrap tests. Team members add
 * into separate slices of one array, which are merged at the end unless the count was stopped.
 */
#include "twoPoint/labelPairs.h"

#include "common/distanceShells.h"
#include "common/teamWork.h"

#include <algorithm>
#include <cmath>
#include <utility>

// Work items are (signed offset, plane z of the owned box); each compares the
// owned rows of plane z with their partner rows, a stretch of x at a time.
// When the owned box is the whole volume, (x, x + d) and (x + d, x) are the
// same pair: d is counted once and doubled.

namespace lithoscope {

namespace {

// Half a lattice: d = 0 or its first nonzero component positive.
bool leads(std::int64_t dz, std::int64_t dy, std::int64_t dx) {
    // Of a nonzero d and −d exactly one passes: (0, 1, −3) does, (0, −1, 3) does not. The zero
    // offset passes through dx >= 0.
    return dz > 0 || (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0)));
}

// Rows from offsets and their float32 lengths: one row per distinct length, ascending.
OffsetRowList rowsByLength(std::vector<std::pair<float, std::array<std::int64_t, 3>>>& offsets) {
    // Sorting brings equal lengths together, which the comparison with the last row relies on;
    // being stable, it keeps the offsets of a row in the order they were generated. Lengths 0, 1,
    // 1, 1 give rows 0, 1, 1, 1 and distances 0, 1.
    std::stable_sort(offsets.begin(), offsets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    OffsetRowList list;
    for (const auto& [length, offset] : offsets) {
        if (list.distance.empty() || list.distance.back() != static_cast<double>(length)) {
            list.distance.push_back(static_cast<double>(length));
        }
        list.offsets.push_back(offset);
        list.rows.push_back(static_cast<std::int32_t>(list.distance.size() - 1));
    }
    return list;
}

// The stretches of [lo, hi) along an axis of n voxels whose partners x + d
// lie in [0, n) (wrapped with `periodic`): (first, stop, partner − x).
struct Stretch {
    std::int64_t from, to, shift;
};

int stretches(std::int64_t lo, std::int64_t hi, std::int64_t n, std::int64_t d, bool periodic, Stretch* out) {
    int count = 0;
    const auto add = [&](std::int64_t from, std::int64_t to, std::int64_t shift) {
        if (from < to) {
            out[count++] = {from, to, shift};
        }
    };
    // For n = 10, d = 3 and the full range, this adds [0, 7) with shift 3, and the wrapped part is
    // [7, 10) with shift −7, so x = 7 pairs with 0. Only one extent is taken off or added, so with
    // `periodic` |d| must not exceed n. There are at most two stretches, which is the room `out`
    // needs.
    add(std::max(lo, -d), std::min(hi, n - d), d);
    if (periodic && d > 0) {
        add(std::max(lo, n - d), hi, d - n);
    } else if (periodic && d < 0) {
        add(lo, std::min(hi, -d), d + n);
    }
    return count;
}

// Counted in 32-bit lanes, a stretch of at most 2³¹ voxels at a time, so that
// the comparisons vectorise without widening.
template <typename T>
std::uint64_t equalRun(const char* a, const char* b, std::int64_t count, std::int64_t strideA, std::int64_t strideB) {
    constexpr std::int64_t size = static_cast<std::int64_t>(sizeof(T));
    constexpr std::int64_t stretch = std::int64_t(1) << 31;
    std::uint64_t total = 0;
    for (std::int64_t first = 0; first < count; first += stretch) {
        const std::int64_t end = std::min(count, first + stretch);
        std::uint32_t part = 0;
        // The same count with the step fixed at compile time, for labels packed along x.
        if (strideA == size && strideB == size) {
            for (std::int64_t k = first; k < end; ++k) {
                const T u = loadLabel<T>(a + k * size);
                const T v = loadLabel<T>(b + k * size);
                // The single & evaluates both tests without a branch; u != 0 is enough, since v
                // equals u wherever the pair counts.
                part += static_cast<std::uint32_t>((u != 0) & (u == v));
            }
        } else {
            for (std::int64_t k = first; k < end; ++k) {
                const T u = loadLabel<T>(a + k * strideA);
                const T v = loadLabel<T>(b + k * strideB);
                part += static_cast<std::uint32_t>((u != 0) & (u == v));
            }
        }
        total += part;
    }
    return total;
}

}  // namespace

// Tries each offset of the half box dz >= 0 and keeps those that lead and are short enough. With
// extents of 4 and maxDistance 2.5 the reach is 2 per axis, and the squared lengths kept are 0 to
// 6, seven rows.
OffsetRowList radialOffsetRows(const std::array<std::int64_t, 3>& extent, double maxDistance) {
    std::array<std::int64_t, 3> reach{};
    for (int a = 0; a < 3; ++a) {
        // An offset of a full extent or more has no partner inside the volume.
        reach[a] = std::min<std::int64_t>(extent[a] - 1, static_cast<std::int64_t>(std::floor(maxDistance)));
    }
    std::vector<std::pair<float, std::array<std::int64_t, 3>>> offsets;
    for (std::int64_t dz = 0; dz <= reach[0]; ++dz) {
        for (std::int64_t dy = -reach[1]; dy <= reach[1]; ++dy) {
            for (std::int64_t dx = -reach[2]; dx <= reach[2]; ++dx) {
                const float length = offsetLength(static_cast<std::uint64_t>(dz * dz + dy * dy + dx * dx));
                if (leads(dz, dy, dx) && static_cast<double>(length) <= maxDistance) {
                    offsets.push_back({length, {dz, dy, dx}});
                }
            }
        }
    }
    return rowsByLength(offsets);
}

OffsetRowList anisotropicOffsetRows(const std::array<std::int64_t, 3>& extent, const std::array<double, 3>& side,
                                    double maxDistance) {
    std::array<std::int64_t, 3> reach{};
    std::array<double, 3> weight{};
    for (int a = 0; a < 3; ++a) {
        weight[a] = side[a] * side[a];
        // The small factor keeps a quotient rounded just below a whole number from losing a step:
        // 0.7 / 0.1 gives 6.999999999999999, which would floor to 6 but now gives 7. It only
        // widens the search; the length test below still decides, and keeps this one because its
        // float32 length is 0.69999999.
        reach[a] = std::min<std::int64_t>(extent[a] - 1,
                                          static_cast<std::int64_t>(std::floor(maxDistance / side[a] * (1.0 + 0x1p-20))));
    }
    std::vector<std::pair<float, std::array<std::int64_t, 3>>> offsets;
    for (std::int64_t dz = 0; dz <= reach[0]; ++dz) {
        for (std::int64_t dy = -reach[1]; dy <= reach[1]; ++dy) {
            for (std::int64_t dx = -reach[2]; dx <= reach[2]; ++dx) {
                const double sum = weight[0] * double(dz * dz) + weight[1] * double(dy * dy) + weight[2] * double(dx * dx);
                const float length = static_cast<float>(std::sqrt(sum));
                if (leads(dz, dy, dx) && static_cast<double>(length) <= maxDistance) {
                    offsets.push_back({length, {dz, dy, dx}});
                }
            }
        }
    }
    return rowsByLength(offsets);
}

// Each lag is a row of its own, and its distance counts steps, not length: direction (1, 1, 0) at
// k = 2 gives offset (2, 2, 0) at distance 2. The direction's first nonzero component must be
// positive to keep the list's rule on signs.
OffsetRowList lineOffsetRows(const std::array<std::int64_t, 3>& direction, std::int64_t maxLag) {
    OffsetRowList list;
    for (std::int64_t k = 0; k <= maxLag; ++k) {
        list.offsets.push_back({k * direction[0], k * direction[1], k * direction[2]});
        list.rows.push_back(static_cast<std::int32_t>(k));
        list.distance.push_back(static_cast<double>(k));
    }
    return list;
}

void countLabelPairs(const LabelVolume* labels, const std::array<std::int64_t, 3>& extent, const OffsetRowList& rows,
                     bool periodic, const OwnedBox& box, int team, StopSignal& stop, std::vector<std::uint64_t>& pairs) {
    pairs.assign(rows.distance.size(), 0);
    for (int a = 0; a < 3; ++a) {
        // An empty box, or one reaching outside the volume, leaves every count at zero.
        if (box.lo[a] < 0 || box.hi[a] > extent[a] || box.lo[a] >= box.hi[a]) {
            return;
        }
    }
    const bool symmetric = box.lo == std::array<std::int64_t, 3>{0, 0, 0} && box.hi == extent;
    // Signed offsets: (index into rows.offsets, sign).
    std::vector<std::pair<std::size_t, std::int64_t>> signedOffsets;
    for (std::size_t k = 0; k < rows.offsets.size(); ++k) {
        const auto& d = rows.offsets[k];
        signedOffsets.push_back({k, 1});
        // A partial box may own x but not x + d, so both signs are walked; boxes that tile the
        // volume then add up to the count for the whole. The zero offset is its own negative and
        // is taken once.
        if (!symmetric && (d[0] != 0 || d[1] != 0 || d[2] != 0)) {
            signedOffsets.push_back({k, -1});
        }
    }
    const auto weightOf = [&](std::size_t k) -> std::uint64_t {
        const auto& d = rows.offsets[k];
        return symmetric && (d[0] != 0 || d[1] != 0 || d[2] != 0) ? 2 : 1;
    };
    // Without labels the axes are independent, so the count is the product of the stretch lengths.
    // A whole 10 × 10 × 10 volume with d = (0, 0, 3) gives 2 · 10 · 10 · 7 = 1400, or 2000 with
    // `periodic`.
    if (labels == nullptr) {
        for (const auto& [k, sign] : signedOffsets) {
            std::uint64_t product = weightOf(k);
            for (int a = 0; a < 3; ++a) {
                Stretch s[2];
                const int count = stretches(box.lo[a], box.hi[a], extent[a], sign * rows.offsets[k][a], periodic, s);
                std::int64_t voxels = 0;
                for (int i = 0; i < count; ++i) {
                    voxels += s[i].to - s[i].from;
                }
                product *= static_cast<std::uint64_t>(voxels);
            }
            pairs[static_cast<std::size_t>(rows.rows[k])] += product;
        }
        return;
    }
    const std::int64_t planes = box.hi[0] - box.lo[0];
    const std::int64_t items = static_cast<std::int64_t>(signedOffsets.size()) * planes;
    const double work = double(items) * double(box.hi[1] - box.lo[1]) * double(box.hi[2] - box.lo[2]);
    // At most one member per 2^22 comparisons, and at least one. It must be settled before
    // `totals` is sized by it.
    team = static_cast<int>(std::max(1.0, std::min(double(team), work / double(1 << 22))));
    const std::size_t rowCount = pairs.size();
    std::vector<std::uint64_t> totals(static_cast<std::size_t>(team) * rowCount, 0);
    visitLabelType(labels->type, [&](auto zero) {
        using T = decltype(zero);
        runTeam(team, [&](TeamMember& member) {
            std::uint64_t* total = totals.data() + static_cast<std::size_t>(member.index()) * rowCount;
            member.forEachNoWait(items, 1, [&](std::int64_t item) {
                if (stop.stopRequested()) {
                    return;
                }
                // Items run through all planes of one signed offset before the next: with 4
                // planes, item 9 is signed offset 2 at the box's plane 1.
                const auto& [k, sign] = signedOffsets[static_cast<std::size_t>(item / planes)];
                const std::int64_t z = box.lo[0] + item % planes;
                const std::array<std::int64_t, 3> d{sign * rows.offsets[k][0], sign * rows.offsets[k][1],
                                                    sign * rows.offsets[k][2]};
                Stretch zs[2], ys[2], xs[2];
                // A single plane gives one stretch, or none when its partner plane is outside the
                // volume; the loops below then add nothing.
                const int zCount = stretches(z, z + 1, extent[0], d[0], periodic, zs);
                const int yCount = stretches(box.lo[1], box.hi[1], extent[1], d[1], periodic, ys);
                const int xCount = stretches(box.lo[2], box.hi[2], extent[2], d[2], periodic, xs);
                std::uint64_t count = 0;
                for (int iz = 0; iz < zCount; ++iz) {
                    for (int iy = 0; iy < yCount; ++iy) {
                        for (std::int64_t y = ys[iy].from; y < ys[iy].to; ++y) {
                            for (int ix = 0; ix < xCount; ++ix) {
                                count += equalRun<T>(labels->at(z, y, xs[ix].from),
                                                     labels->at(z + zs[iz].shift, y + ys[iy].shift,
                                                                xs[ix].from + xs[ix].shift),
                                                     xs[ix].to - xs[ix].from, labels->stride[2], labels->stride[2]);
                            }
                        }
                    }
                }
                total[static_cast<std::size_t>(rows.rows[k])] += count * weightOf(k);
            });
        });
    });
    // The slices are incomplete after a stop, so `pairs` keeps its zeros.
    if (stop.stopped()) {
        return;
    }
    for (int thread = 0; thread < team; ++thread) {
        for (std::size_t row = 0; row < rowCount; ++row) {
            pairs[row] += totals[static_cast<std::size_t>(thread) * rowCount + row];
        }
    }
}

}  // namespace lithoscope
