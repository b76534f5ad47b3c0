#include "distances/ballCentres.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace lithoscope {

namespace {

// Squared radii below this are their own sorting key; larger maps quantise
// the keys and sort each key's centres.
constexpr std::int64_t exactKeys = std::int64_t(1) << 20;

struct Neighbour {
    std::int64_t dz, dy, dx;
    int components;       // nonzero ones: 1 face, 2 edge, 3 corner
    double length = 0.0;  // in units of the spacing (other spacings only)
};

std::vector<Neighbour> neighbours(bool planar) {
    std::vector<Neighbour> list;
    for (int components = 1; components <= 3; ++components) {
        for (std::int64_t dz = planar ? 0 : -1; dz <= (planar ? 0 : 1); ++dz) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    if ((dz != 0) + (dy != 0) + (dx != 0) == components) {
                        list.push_back({dz, dy, dx, components, 0.0});
                    }
                }
            }
        }
    }
    return list;
}

// farthest[t][k]: the largest |o − v|² over the lattice offsets o of a ball of
// squared radius k (|o|² ≤ k − 1), v a neighbour offset of t components. The
// ball is symmetric under sign changes and permutations, so the farthest
// point puts its t largest coordinates against v's: |o|² + 2·(their sum) + t.
std::array<std::vector<std::int64_t>, 4> farthestTables(std::int64_t largest, bool planar) {
    std::array<std::vector<std::int64_t>, 4> best, tables;
    for (int t = 1; t <= 3; ++t) {
        best[static_cast<std::size_t>(t)].assign(static_cast<std::size_t>(largest + 1), -1);
    }
    for (std::int64_t a = 0; a * a < largest; ++a) {
        for (std::int64_t b = 0; b <= a && a * a + b * b < largest; ++b) {
            for (std::int64_t c = 0; c <= (planar ? 0 : b) && a * a + b * b + c * c < largest; ++c) {
                const std::int64_t s = a * a + b * b + c * c;
                const std::int64_t sums[4] = {0, a, a + b, a + b + c};
                for (std::size_t t = 1; t <= 3; ++t) {
                    best[t][static_cast<std::size_t>(s)] = std::max(best[t][static_cast<std::size_t>(s)], s + 2 * sums[t]);
                }
            }
        }
    }
    for (std::size_t t = 1; t <= 3; ++t) {
        tables[t].assign(static_cast<std::size_t>(largest + 1), 0);
        std::int64_t running = -1;
        for (std::int64_t k = 1; k <= largest; ++k) {
            running = std::max(running, best[t][static_cast<std::size_t>(k - 1)]);
            tables[t][static_cast<std::size_t>(k)] = running + static_cast<std::int64_t>(t);
        }
    }
    return tables;
}

double largestValue(const double* field, std::int64_t count, int team) {
    double largest = 0.0;
#pragma omp parallel for num_threads(team) reduction(max : largest) schedule(static)
    for (std::int64_t i = 0; i < count; ++i) {
        largest = std::max(largest, field[i]);
    }
    return largest;
}

// The centres that `kept` keeps, in decreasing r2: counted per key, placed
// at their key's slots, then each key's centres sorted unless the keys are
// the squared radii themselves.
template <typename Radius, typename Kept, typename Key>
std::vector<BallCentre<Radius>> collect(const double* field, const DistanceGeometry& geometry, std::int64_t keys,
                                        bool exact, Kept&& kept, Key&& keyOf, int team, StopSignal& stop) {
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(keys), 0);
    std::int64_t* counts = cursor.data();
    auto visit = [&](auto&& take) {
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
        for (std::int64_t row = 0; row < Z * Y; ++row) {
            if (stop.stopRequested()) {
                continue;
            }
            const std::int64_t z = row / Y, y = row % Y;
            for (std::int64_t x = 0; x < X; ++x) {
                const double r2 = field[row * X + x];
                if (r2 != 0.0 && kept(z, y, x, r2)) {
                    take(z, y, x, r2);
                }
            }
        }
        stop.throwIfStopped();
    };
    visit([&](std::int64_t, std::int64_t, std::int64_t, double r2) {
        const std::int64_t key = keyOf(r2);
#pragma omp atomic
        ++counts[key];
    });
    std::int64_t total = 0;
    for (std::int64_t key = keys - 1; key >= 0; --key) {
        const std::int64_t count = cursor[static_cast<std::size_t>(key)];
        cursor[static_cast<std::size_t>(key)] = total;
        total += count;
    }
    std::vector<std::int64_t> firsts(cursor);
    std::vector<BallCentre<Radius>> centres(static_cast<std::size_t>(total));
    BallCentre<Radius>* slots = centres.data();
    visit([&](std::int64_t z, std::int64_t y, std::int64_t x, double r2) {
        const std::int64_t key = keyOf(r2);
        std::int64_t slot;
#pragma omp atomic capture
        slot = counts[key]++;
        slots[slot] = {static_cast<std::int32_t>(z), static_cast<std::int32_t>(y), static_cast<std::int32_t>(x),
                       static_cast<Radius>(r2)};
    });
    if (!exact) {
#pragma omp parallel for num_threads(team) schedule(dynamic, 64)
        for (std::int64_t key = 0; key < keys; ++key) {
            std::sort(slots + firsts[static_cast<std::size_t>(key)], slots + cursor[static_cast<std::size_t>(key)],
                      [](const BallCentre<Radius>& a, const BallCentre<Radius>& b) { return a.r2 > b.r2; });
        }
    }
    return centres;
}

// Calls contains(r2 of the neighbour, neighbour) for each neighbour of
// (z, y, x) inside the volume until one returns true.
template <typename Contains>
bool insideNeighbour(const double* field, const DistanceGeometry& geometry, const std::vector<Neighbour>& around,
                     std::int64_t z, std::int64_t y, std::int64_t x, Contains&& contains) {
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    for (const Neighbour& n : around) {
        const std::int64_t nz = z + n.dz, ny = y + n.dy, nx = x + n.dx;
        if (nz < 0 || nz >= Z || ny < 0 || ny >= Y || nx < 0 || nx >= X) {
            continue;
        }
        if (contains(field[(nz * Y + ny) * X + nx], n)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<BallCentre<std::uint32_t>> integerBallCentres(const double* field, const DistanceGeometry& geometry,
                                                          int team, StopSignal& stop) {
    const auto largest = static_cast<std::int64_t>(largestValue(field, geometry.voxels(), team));
    const bool planar = geometry.extent[0] == 1;
    const auto tables = farthestTables(largest, planar);
    const auto around = neighbours(planar);
    const bool exact = largest < exactKeys;
    const std::int64_t keys = exact ? largest + 1 : exactKeys;
    const double keyScale = exact ? 1.0 : static_cast<double>(exactKeys - 1) / static_cast<double>(largest);
    auto kept = [&](std::int64_t z, std::int64_t y, std::int64_t x, double r2) {
        const auto k = static_cast<std::int64_t>(r2);
        return !insideNeighbour(field, geometry, around, z, y, x, [&](double other, const Neighbour& n) {
            const auto k2 = static_cast<std::int64_t>(other);
            return k2 >= k && tables[static_cast<std::size_t>(n.components)][static_cast<std::size_t>(k)] < k2;
        });
    };
    auto keyOf = [&](double r2) { return static_cast<std::int64_t>(r2 * keyScale); };
    return collect<std::uint32_t>(field, geometry, keys, exact, kept, keyOf, team, stop);
}

std::vector<BallCentre<double>> floatBallCentres(const double* field, const DistanceGeometry& geometry, int team,
                                                 StopSignal& stop) {
    const double largest = largestValue(field, geometry.voxels(), team);
    auto around = neighbours(geometry.extent[0] == 1);
    for (Neighbour& n : around) {
        const double terms[3] = {n.dz != 0 ? geometry.spacing[0] : 0.0, n.dy != 0 ? geometry.spacing[1] : 0.0,
                                 n.dx != 0 ? geometry.spacing[2] : 0.0};
        n.length = std::sqrt(terms[0] * terms[0] + terms[1] * terms[1] + terms[2] * terms[2]);
    }
    auto kept = [&](std::int64_t z, std::int64_t y, std::int64_t x, double r2) {
        const double radius = std::sqrt(r2);
        return !insideNeighbour(field, geometry, around, z, y, x, [&](double other, const Neighbour& n) {
            const double reach = std::sqrt(other);
            return reach - radius - n.length > 1e-9 * reach;
        });
    };
    const double keyScale = largest > 0.0 ? static_cast<double>(exactKeys - 1) / largest : 0.0;
    auto keyOf = [&](double r2) { return std::min(exactKeys - 1, static_cast<std::int64_t>(r2 * keyScale)); };
    return collect<double>(field, geometry, exactKeys, false, kept, keyOf, team, stop);
}

}  // namespace lithoscope
