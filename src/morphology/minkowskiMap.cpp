/*
 * Evaluates the Minkowski functionals per unit volume in a box window around each point of a
 * regular grid. Every cell is turned into integer terms plus a count of one, and these channels
 * are summed axis by axis: prefix sums along x, then along y, then a running sum of planes along
 * z. The integer sums are exact, so planes can be subtracted again without drift. Conversion to
 * densities comes last, from the window's totals. With at least as many output planes as threads,
 * chunks of planes run independently on private sums; otherwise the team shares the work within
 * each plane.
 */
#include "morphology/minkowskiMap.h"
#include "common/outOfMemory.h"
#include "common/teamWork.h"
#include "morphology/cellCodes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lithoscope {

namespace {

// The counted cells' first corners, [lo, hi), of the window around point i
// along an axis of `extent` voxels.
struct Span {
    // Half-open, so lo == hi is an empty window, and a window's sum is the prefix at hi minus the
    // prefix at lo.
    std::int64_t lo, hi;
};

std::vector<Span> windowCells(std::int64_t extent, std::int64_t origin, std::int64_t points, std::int64_t step,
                              std::int64_t halfSize) {
    std::vector<Span> spans(static_cast<std::size_t>(points));
    for (std::int64_t i = 0; i < points; ++i) {
        const std::int64_t c = origin + i * step;
        const std::int64_t lo = std::max<std::int64_t>(0, c - halfSize);
        // A cell needs voxels x and x + 1, so the last voxel of the window starts no cell. Extent
        // 10, halfSize 2: centre 0 sees voxels 0 to 2 and gets cells [0, 2); centre 9 sees voxels
        // 7 to 9 and gets [7, 9).
        const std::int64_t hi = std::min(extent, c + halfSize + 1) - 1;
        // A window that ends before voxel 0 would give hi < lo; it becomes empty instead.
        spans[static_cast<std::size_t>(i)] = {lo, std::max(lo, hi)};
    }
    return spans;
}

}  // namespace

std::array<std::int64_t, 3> mapPoints(const CellSelection& selection, std::int64_t step) {
    std::array<std::int64_t, 3> points;
    for (int a = 0; a < 3; ++a) {
        // Rounded up, so that the points 0, step, 2·step, … inside the extent are all counted:
        // extent 10 and step 4 give 3 points, at 0, 4 and 8. The step must be positive.
        points[a] = (selection.image.extent[a] + step - 1) / step;
    }
    if (selection.planar) {
        points[0] = 1;
    }
    return points;
}

void minkowskiMap(const CellSelection& selection, const MinkowskiWeights& weights, std::int64_t halfSize,
                  std::int64_t step, const MapPoints& mapAt, const AxisScale& spacing, int team, StopSignal& stop,
                  const std::vector<double*>& densities) {
    CellSelection windows = selection;
    // Set on a copy, which leaves the caller's selection as it was.
    windows.maskWindow = true;
    const bool planar = selection.planar;
    const auto& extent = selection.image.extent;
    const std::array<std::int64_t, 3>& points = mapAt.count;
    const std::int64_t cellRows = extent[1] - 1, rowCells = extent[2] - 1;
    const int terms = weights.terms, channels = terms + 1;
    const std::uint8_t required = planar ? planarCorners : allCorners;

    // Terms of each row code, then the counted cell itself.
    std::vector<std::int64_t> table(static_cast<std::size_t>(256 * channels), 0);
    for (int code = 0; code < 256; ++code) {
        // The table is indexed by the code that rowCodes() delivers, while perClass is indexed by
        // the standard class, so the translation is done once here and not per cell.
        const int standard = standardCode(code, planar);
        for (int k = 0; k < terms; ++k) {
            table[static_cast<std::size_t>(code * channels + k)] =
                weights.perClass[static_cast<std::size_t>(standard * terms + k)];
        }
        // The count travels as one more channel through the same sums, so it always covers the
        // same cells as the terms it will divide.
        table[static_cast<std::size_t>(code * channels + terms)] = 1;
    }

    const std::vector<Span> zSpans =
        planar ? std::vector<Span>(1, Span{0, 1}) : windowCells(extent[0], mapAt.origin[0], points[0], step, halfSize);
    const std::vector<Span> ySpans = windowCells(extent[1], mapAt.origin[1], points[1], step, halfSize);
    const std::vector<Span> xSpans = windowCells(extent[2], mapAt.origin[2], points[2], step, halfSize);
    const std::int64_t Yo = points[1], Xo = points[2];
    const std::int64_t columns = Xo * channels, pointsPerPlane = Yo * Xo;
    const int functionals = weights.functionals();

    // One worker's sums: the column prefix of a plane's row windows (row
    // y + 1 holds rows 0 … y) and the running totals of the window planes.
    struct Sums {
        // prefix has cellRows + 1 rows of Xo × channels, totals one such row per output row, run
        // one entry of channels per cell plus a leading zero. codes and inside hold one byte per
        // cell of the current row.
        std::vector<std::int64_t> prefix, totals, run;
        std::vector<std::uint8_t> codes, inside;
    };
    // Without tables just the row scratch is allocated, for threads that write into a shared
    // prefix and shared totals.
    const auto sums = [&](bool tables) {
        Sums made;
        if (tables) {
            made.prefix.assign(static_cast<std::size_t>((std::max<std::int64_t>(cellRows, 0) + 1) * columns), 0);
            made.totals.assign(static_cast<std::size_t>(Yo * columns), 0);
        }
        made.run.assign(static_cast<std::size_t>((std::max<std::int64_t>(rowCells, 0) + 1) * channels), 0);
        made.codes.assign(static_cast<std::size_t>(std::max<std::int64_t>(rowCells, 0)), 0);
        made.inside.assign(made.codes.size(), 0);
        return made;
    };
    // The row windows of cell rows [y0, y1) of the plane `pair` holds (its first row y0).
    const auto rowWindows = [&](const PlanePair& pair, std::int64_t y0, std::int64_t y1, Sums& own,
                                std::vector<std::int64_t>& prefix) {
        // Overwrites prefix rows y0 + 1 … y1 with each row's own window sums, not yet accumulated
        // over y. Ranges of rows that do not overlap can therefore be filled by different threads,
        // each with its own scratch.
        for (std::int64_t r = 0; r < y1 - y0; ++r) {
            pair.rowCodes(r, own.codes.data(), own.inside.data());
            std::fill(own.run.begin(), own.run.begin() + channels, 0);
            for (std::int64_t x = 0; x < rowCells; ++x) {
                // Under a window mask a cell counts when all its required corners are inside. A
                // cell left out adds zero to every channel, the count included.
                const bool counted = !pair.windowMask() || (own.inside[x] & required) == required;
                const std::int64_t* add = &table[static_cast<std::size_t>(own.codes[x] * channels)];
                std::int64_t* previous = &own.run[static_cast<std::size_t>(x * channels)];
                for (int k = 0; k < channels; ++k) {
                    previous[channels + k] = previous[k] + (counted ? add[k] : 0);
                }
            }
            std::int64_t* out = &prefix[static_cast<std::size_t>((y0 + r + 1) * columns)];
            for (std::int64_t i = 0; i < Xo; ++i) {
                const Span span = xSpans[static_cast<std::size_t>(i)];
                for (int k = 0; k < channels; ++k) {
                    // The cost does not depend on the window's width: for the span [1, 3) run[3] −
                    // run[1] holds cells 1 and 2.
                    out[i * channels + k] = own.run[static_cast<std::size_t>(span.hi * channels + k)] -
                                            own.run[static_cast<std::size_t>(span.lo * channels + k)];
                }
            }
        }
    };
    // Adds in place, so it has to run exactly once per column after all rows of the plane have
    // been written anew. Row 0 stays zero from the allocation, and columns do not depend on one
    // another.
    const auto columnPrefix = [&](std::int64_t column, std::vector<std::int64_t>& prefix) {
        for (std::int64_t y = 0; y < cellRows; ++y) {
            prefix[static_cast<std::size_t>((y + 1) * columns + column)] +=
                prefix[static_cast<std::size_t>(y * columns + column)];
        }
    };
    // Adds (sign 1) or removes (sign −1) one plane's contribution to output row j. It touches that
    // row's totals alone, so different j can run at the same time.
    const auto accumulate = [&](std::int64_t j, std::int64_t sign, const std::vector<std::int64_t>& prefix,
                                std::vector<std::int64_t>& totals) {
        const Span span = ySpans[static_cast<std::size_t>(j)];
        for (std::int64_t column = 0; column < columns; ++column) {
            totals[static_cast<std::size_t>(j * columns + column)] +=
                sign * (prefix[static_cast<std::size_t>(span.hi * columns + column)] -
                        prefix[static_cast<std::size_t>(span.lo * columns + column)]);
        }
    };
    const auto emit = [&](std::int64_t i, std::int64_t p, const std::vector<std::int64_t>& totals) {
        const std::int64_t* window = &totals[static_cast<std::size_t>(p * channels)];
        const std::int64_t cells = window[terms];
        double values[4];
        functionalsOf(weights, window, values);
        for (int k = 0; k < functionals; ++k) {
            // No counted cell means no density: the point gets NaN rather than a division by zero.
            densities[static_cast<std::size_t>(k)][i * pointsPerPlane + p] =
                cells == 0 ? std::numeric_limits<double>::quiet_NaN()
                           : perVolume(values[k], cells, spacing, weights.dims);
        }
    };
    // Output planes [i0, i1) by running sums along z: planes entering and
    // leaving the window are added and subtracted by addPlane(z, sign).
    const auto runPlanes = [&](std::int64_t i0, std::int64_t i1, std::vector<std::int64_t>& totals,
                               const auto& addPlane, const auto& emitPlane) {
        // held is the range of planes now contained in totals. The spans must not move backwards
        // along z, since the loops below only add at the upper end and remove at the lower one.
        Span held{0, 0};
        for (std::int64_t i = i0; i < i1; ++i) {
            const Span want = zSpans[static_cast<std::size_t>(i)];
            // The first plane of a chunk, or a window that shares no plane with the previous one,
            // starts from cleared totals. This also lets one thread reuse its sums for another
            // chunk.
            if (i == i0 || want.lo >= held.hi) {
                std::fill(totals.begin(), totals.end(), 0);
                held = {want.lo, want.lo};
            }
            // From the span [0, 4) to [1, 5), plane 4 is added and plane 0 subtracted; the
            // subtraction recomputes the plane, as its sums are not kept.
            for (std::int64_t z = held.hi; z < want.hi && !stop.stopRequested(); ++z) {
                addPlane(z, 1);
            }
            for (std::int64_t z = held.lo; z < want.lo && !stop.stopRequested(); ++z) {
                addPlane(z, -1);
            }
            // After a stop the totals may hold an incomplete window, so nothing more is emitted
            // and the remaining output keeps its former contents.
            if (stop.stopRequested()) {
                return;
            }
            held = want;
            emitPlane(i);
        }
    };
    // One worker's prefix and totals and its two planes of phase and mask bytes.
    const double sumsBytes = 8.0 * static_cast<double>((cellRows + 2 + Yo) * columns) +
                             4.0 * static_cast<double>((cellRows + 1) * extent[2]);
    // An axis with a single voxel in y or x has no cells. Zero totals sent through emit() fill the
    // whole map with NaN, and the code below can rely on at least one cell row and column.
    if (cellRows <= 0 || rowCells <= 0) {
        std::vector<std::int64_t> zeros(static_cast<std::size_t>(Yo * columns), 0);
        for (std::int64_t i = 0; i < points[0]; ++i) {
            for (std::int64_t p = 0; p < pointsPerPlane; ++p) {
                emit(i, p, zeros);
            }
        }
        return;
    }

    if (points[0] >= team) {
        // As many chunks of output planes as threads, each run by one thread
        // from its own sums: no thread waits for another until the end (on a
        // busy host, waits at a barrier cost whole scheduler ticks), for the
        // price of building one window per chunk.
        // The members' sums and planes come from the calling thread: a team's
        // body must not throw.
        const std::int64_t chunks = team;
        std::vector<Sums> memberSums;
        std::vector<PlanePair> memberPlanes;
        allocating("window sums of the map", static_cast<double>(team) * sumsBytes, [&] {
            memberSums.reserve(static_cast<std::size_t>(team));
            memberPlanes.reserve(static_cast<std::size_t>(team));
            for (int m = 0; m < team; ++m) {
                memberSums.push_back(sums(true));
                memberPlanes.emplace_back(windows, 0, cellRows + 1, 0, extent[2]);
            }
        });
        runTeam(team, [&](TeamMember& member) {
            Sums& own = memberSums[static_cast<std::size_t>(member.index())];
            PlanePair& pair = memberPlanes[static_cast<std::size_t>(member.index())];
            member.forEachNoWait(chunks, 1, [&](std::int64_t chunk) {
                const auto addPlane = [&](std::int64_t z, std::int64_t sign) {
                    pair.load(z);
                    rowWindows(pair, 0, cellRows, own, own.prefix);
                    for (std::int64_t column = 0; column < columns; ++column) {
                        columnPrefix(column, own.prefix);
                    }
                    for (std::int64_t j = 0; j < Yo; ++j) {
                        accumulate(j, sign, own.prefix, own.totals);
                    }
                };
                const auto emitPlane = [&](std::int64_t i) {
                    for (std::int64_t p = 0; p < pointsPerPlane; ++p) {
                        emit(i, p, own.totals);
                    }
                };
                // Ten output planes in four chunks are split at 0, 2, 5, 7 and 10. The ranges are
                // disjoint, so the chunks write to separate parts of the densities.
                runPlanes(points[0] * chunk / chunks, points[0] * (chunk + 1) / chunks, own.totals, addPlane,
                          emitPlane);
            });
        });
        return;
    }

    // Few output planes (a 2-D image, a thin slab): the team shares each plane.
    Sums shared;
    allocating("window sums of the map", sumsBytes, [&] { shared = sums(true); });
    const std::int64_t rowChunks = std::min<std::int64_t>(cellRows, 4 * team);
    const auto addPlane = [&](std::int64_t z, std::int64_t sign) {
        // The order of the three loops matters: a column's prefix needs the rows of all chunks,
        // and the totals need finished prefixes. The last loop can go without waiting because
        // nothing follows it in the body.
        runTeam(team, [&](TeamMember& member) {
            Sums own = sums(false);
            member.forEach(rowChunks, 1, [&](std::int64_t chunk) {
                const std::int64_t y0 = cellRows * chunk / rowChunks, y1 = cellRows * (chunk + 1) / rowChunks;
                if (y0 < y1) {
                    // Cell rows [y0, y1) need one voxel row more than their number: rows 2 to 4
                    // read voxel rows 2 to 5, so neighbouring chunks overlap by one.
                    PlanePair pair(windows, y0, y1 - y0 + 1, 0, extent[2]);
                    pair.load(z);
                    rowWindows(pair, y0, y1, own, shared.prefix);
                }
            });
            member.forEach(columns, 64, [&](std::int64_t column) { columnPrefix(column, shared.prefix); });
            member.forEachNoWait(Yo, 16, [&](std::int64_t j) { accumulate(j, sign, shared.prefix, shared.totals); });
        });
    };
    const auto emitPlane = [&](std::int64_t i) {
        parallelFor(team, pointsPerPlane, 1024, [&](std::int64_t p) { emit(i, p, shared.totals); });
    };
    // The z loop itself runs on the calling thread, since consecutive planes update the same
    // totals; the threads are put to work inside addPlane and emitPlane.
    runPlanes(0, points[0], shared.totals, addPlane, emitPlane);
}

}  // namespace lithoscope
