#include "distances/ballCentres.h"

#include "distances/chunkSlots.h"

#include "common/outOfMemory.h"
#include "common/teamWork.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lithoscope {

namespace {

// Squared radii below this are their own sorting key; larger maps quantise
// them to this many keys and sort each key's centres. Every thread counts
// keys of its own, so the count stays small.
constexpr std::int64_t exactKeys = std::int64_t(1) << 18;
constexpr std::int64_t floatKeys = std::int64_t(1) << 16;

struct Neighbour {
    std::int64_t dz, dy, dx;
    int components;           // nonzero ones: 1 face, 2 edge, 3 corner
    double length = 0.0;      // in units of the spacing (other spacings only)
    std::int64_t offset = 0;  // in the field
};

std::vector<Neighbour> neighbours(const DistanceGeometry& geometry) {
    const bool planar = geometry.extent[0] == 1;
    const std::int64_t Y = geometry.extent[1], X = geometry.extent[2];
    std::vector<Neighbour> list;
    for (int components = 1; components <= 3; ++components) {
        for (std::int64_t dz = planar ? 0 : -1; dz <= (planar ? 0 : 1); ++dz) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    if ((dz != 0) + (dy != 0) + (dx != 0) == components) {
                        list.push_back({dz, dy, dx, components, 0.0, (dz * Y + dy) * X + dx});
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

// The centres that `kept` keeps, in decreasing r2: marked and counted per
// key in each chunk of rows (one chunk per thread, no shared counter), then
// placed at their key's slots chunk after chunk, and each key's centres
// sorted unless the keys are the squared radii themselves.
template <typename Radius, typename Kept, typename Key>
std::vector<BallCentre<Radius>> collect(const double* field, const DistanceGeometry& geometry, std::int64_t keys,
                                        bool exact, Kept&& kept, Key&& keyOf, int team, StopSignal& stop) {
    const std::int64_t Y = geometry.extent[1], X = geometry.extent[2];
    const std::int64_t rows = geometry.extent[0] * Y, words = (X + 63) / 64;
    const std::int64_t chunks = std::max<std::int64_t>(1, std::min<std::int64_t>(team, rows));
    std::vector<std::int64_t> slots(static_cast<std::size_t>(chunks * keys), 0);
    std::vector<std::uint64_t> marks;
    allocating("marks of the ball centres", 8.0 * static_cast<double>(rows * words),
               [&] { marks.assign(static_cast<std::size_t>(rows * words), 0); });
    parallelFor(team, chunks, 1, [&](std::int64_t chunk) {
        std::int64_t* cursor = slots.data() + chunk * keys;
        for (std::int64_t row = chunk * rows / chunks; row < (chunk + 1) * rows / chunks; ++row) {
            if (stop.stopRequested()) {
                break;
            }
            std::uint64_t* bits = marks.data() + row * words;
            const std::int64_t z = row / Y, y = row % Y;
            for (std::int64_t x = 0; x < X; ++x) {
                const double r2 = field[row * X + x];
                if (r2 != 0.0 && kept(z, y, x, r2)) {
                    ++cursor[keyOf(r2)];
                    bits[x >> 6] |= std::uint64_t(1) << (x & 63);
                }
            }
        }
    });
    stop.throwIfStopped();
    std::vector<std::int64_t> firsts;
    const std::int64_t total = firstSlots(slots, chunks, keys, true, firsts);
    std::vector<BallCentre<Radius>> centres;
    const double centreBytes = static_cast<double>(sizeof(BallCentre<Radius>)) * static_cast<double>(total);
    allocating("table of the ball centres", centreBytes, [&] { centres.resize(static_cast<std::size_t>(total)); });
    BallCentre<Radius>* placed = centres.data();
    parallelFor(team, chunks, 1, [&](std::int64_t chunk) {
        std::int64_t* cursor = slots.data() + chunk * keys;
        for (std::int64_t row = chunk * rows / chunks; row < (chunk + 1) * rows / chunks; ++row) {
            const std::uint64_t* bits = marks.data() + row * words;
            for (std::int64_t w = 0; w < words; ++w) {
                for (std::uint64_t found = bits[w]; found != 0; found &= found - 1) {
                    const std::int64_t x = w * 64 + __builtin_ctzll(found);
                    const double r2 = field[row * X + x];
                    placed[cursor[keyOf(r2)]++] = {static_cast<std::int32_t>(row / Y),
                                                   static_cast<std::int32_t>(row % Y), static_cast<std::int32_t>(x),
                                                   static_cast<Radius>(r2)};
                }
            }
        }
    });
    if (!exact) {
        parallelFor(team, keys, 64, [&](std::int64_t key) {
            const std::int64_t last = key == 0 ? total : firsts[static_cast<std::size_t>(key - 1)];
            std::sort(placed + firsts[static_cast<std::size_t>(key)], placed + last,
                      [](const BallCentre<Radius>& a, const BallCentre<Radius>& b) { return a.r2 > b.r2; });
        });
    }
    return centres;
}

// Whether contains(r2 of the neighbour, neighbour) holds for a neighbour of
// (z, y, x) inside the volume. Away from the border every neighbour is
// asked, without a branch per neighbour: which one holds is unpredictable.
template <typename Contains>
bool insideNeighbour(const double* field, const DistanceGeometry& geometry, const std::vector<Neighbour>& around,
                     std::int64_t z, std::int64_t y, std::int64_t x, Contains&& contains) {
    const std::int64_t Z = geometry.extent[0], Y = geometry.extent[1], X = geometry.extent[2];
    const double* at = field + (z * Y + y) * X + x;
    if ((Z == 1 || (z > 0 && z < Z - 1)) && y > 0 && y < Y - 1 && x > 0 && x < X - 1) {
        bool inside = false;
        for (const Neighbour& n : around) {
            inside |= contains(at[n.offset], n);
        }
        return inside;
    }
    for (const Neighbour& n : around) {
        const std::int64_t nz = z + n.dz, ny = y + n.dy, nx = x + n.dx;
        if (nz >= 0 && nz < Z && ny >= 0 && ny < Y && nx >= 0 && nx < X && contains(at[n.offset], n)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<BallCentre<std::uint32_t>> integerBallCentres(const double* field, const DistanceGeometry& geometry,
                                                          double largestR2, int team, StopSignal& stop) {
    const auto largest = static_cast<std::int64_t>(largestR2);
    const bool planar = geometry.extent[0] == 1;
    const auto tables = farthestTables(largest, planar);
    const auto around = neighbours(geometry);
    const bool exact = largest < exactKeys;
    const std::int64_t keys = exact ? largest + 1 : exactKeys;
    const double keyScale = exact ? 1.0 : static_cast<double>(exactKeys - 1) / static_cast<double>(largest);
    auto kept = [&](std::int64_t z, std::int64_t y, std::int64_t x, double r2) {
        const auto k = static_cast<std::size_t>(r2);
        // Exact integers compared as doubles: a neighbour's ball holds this
        // one when its r2 exceeds the farthest point's squared distance.
        const double farthest[4] = {0.0, static_cast<double>(tables[1][k]), static_cast<double>(tables[2][k]),
                                    static_cast<double>(tables[3][k])};
        return !insideNeighbour(field, geometry, around, z, y, x, [&](double other, const Neighbour& n) {
            return (other >= r2) & (farthest[n.components] < other);
        });
    };
    auto keyOf = [&](double r2) { return static_cast<std::int64_t>(r2 * keyScale); };
    return collect<std::uint32_t>(field, geometry, keys, exact, kept, keyOf, team, stop);
}

std::vector<BallCentre<double>> floatBallCentres(const double* field, const DistanceGeometry& geometry, double largest,
                                                 int team, StopSignal& stop) {
    auto around = neighbours(geometry);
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
    const double keyScale = largest > 0.0 ? static_cast<double>(floatKeys - 1) / largest : 0.0;
    auto keyOf = [&](double r2) { return std::min(floatKeys - 1, static_cast<std::int64_t>(r2 * keyScale)); };
    return collect<double>(field, geometry, floatKeys, false, kept, keyOf, team, stop);
}

}  // namespace lithoscope
