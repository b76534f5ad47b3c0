#include "morphology/minkowskiMap.h"
#include "morphology/cellCodes.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lithoscope {

namespace {

// The counted cells' first corners, [lo, hi), of the window around point i
// along an axis of `extent` voxels.
struct Span {
    std::int64_t lo, hi;
};

std::vector<Span> windowCells(std::int64_t extent, std::int64_t origin, std::int64_t points, std::int64_t step,
                              std::int64_t halfSize) {
    std::vector<Span> spans(static_cast<std::size_t>(points));
    for (std::int64_t i = 0; i < points; ++i) {
        const std::int64_t c = origin + i * step;
        const std::int64_t lo = std::max<std::int64_t>(0, c - halfSize);
        const std::int64_t hi = std::min(extent, c + halfSize + 1) - 1;
        spans[static_cast<std::size_t>(i)] = {lo, std::max(lo, hi)};
    }
    return spans;
}

}  // namespace

std::array<std::int64_t, 3> mapPoints(const CellSelection& selection, std::int64_t step) {
    std::array<std::int64_t, 3> points;
    for (int a = 0; a < 3; ++a) {
        points[a] = (selection.image.extent[a] + step - 1) / step;
    }
    if (selection.planar) {
        points[0] = 1;
    }
    return points;
}

void minkowskiMap(const CellSelection& selection, const MinkowskiWeights& weights, std::int64_t halfSize,
                  std::int64_t step, const MapPoints& mapAt, double voxelSize, int team, StopSignal& stop,
                  const std::vector<double*>& densities) {
    CellSelection windows = selection;
    windows.maskWindow = true;
    const bool planar = selection.planar;
    const auto& extent = selection.image.extent;
    const std::array<std::int64_t, 3>& points = mapAt.count;
    const std::int64_t cellRows = extent[1] - 1, rowCells = extent[2] - 1;
    const int features = weights.features, channels = features + 1;
    const std::uint8_t required = planar ? planarCorners : allCorners;

    // Features of each row code, then the counted cell itself.
    std::vector<std::int64_t> table(static_cast<std::size_t>(256 * channels), 0);
    for (int code = 0; code < 256; ++code) {
        const int standard = standardCode(code, planar);
        for (int k = 0; k < features; ++k) {
            table[static_cast<std::size_t>(code * channels + k)] =
                weights.perClass[static_cast<std::size_t>(standard * features + k)];
        }
        table[static_cast<std::size_t>(code * channels + features)] = 1;
    }

    const std::vector<Span> zSpans =
        planar ? std::vector<Span>(1, Span{0, 1}) : windowCells(extent[0], mapAt.origin[0], points[0], step, halfSize);
    const std::vector<Span> ySpans = windowCells(extent[1], mapAt.origin[1], points[1], step, halfSize);
    const std::vector<Span> xSpans = windowCells(extent[2], mapAt.origin[2], points[2], step, halfSize);
    const std::int64_t Yo = points[1], Xo = points[2];
    const std::int64_t columns = Xo * channels;
    // Column prefix of the row windows: row y + 1 holds rows 0 … y.
    std::vector<std::int64_t> prefix(static_cast<std::size_t>((std::max<std::int64_t>(cellRows, 0) + 1) * columns), 0);
    std::vector<std::int64_t> totals(static_cast<std::size_t>(Yo * columns), 0);
    const std::int64_t rowChunks = std::min<std::int64_t>(std::max<std::int64_t>(cellRows, 1), 4 * team);

    // totals += sign · (the plane's window sums).
    const auto addPlane = [&](std::int64_t z, std::int64_t sign) {
        if (cellRows > 0 && rowCells > 0) {
#pragma omp parallel num_threads(team)
            {
                std::vector<std::uint8_t> codes(static_cast<std::size_t>(rowCells)), inside(codes.size());
                std::vector<std::int64_t> run(static_cast<std::size_t>((rowCells + 1) * channels));
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t chunk = 0; chunk < rowChunks; ++chunk) {
                    const std::int64_t y0 = cellRows * chunk / rowChunks, y1 = cellRows * (chunk + 1) / rowChunks;
                    if (y0 == y1) {
                        continue;
                    }
                    PlanePair pair(windows, y0, y1 - y0 + 1, 0, extent[2]);
                    pair.load(z);
                    for (std::int64_t r = 0; r < y1 - y0; ++r) {
                        pair.rowCodes(r, codes.data(), inside.data());
                        std::fill(run.begin(), run.begin() + channels, 0);
                        for (std::int64_t x = 0; x < rowCells; ++x) {
                            const bool counted = !pair.windowMask() || (inside[x] & required) == required;
                            const std::int64_t* add = &table[static_cast<std::size_t>(codes[x] * channels)];
                            std::int64_t* previous = &run[static_cast<std::size_t>(x * channels)];
                            for (int k = 0; k < channels; ++k) {
                                previous[channels + k] = previous[k] + (counted ? add[k] : 0);
                            }
                        }
                        std::int64_t* out = &prefix[static_cast<std::size_t>((y0 + r + 1) * columns)];
                        for (std::int64_t i = 0; i < Xo; ++i) {
                            const Span s = xSpans[static_cast<std::size_t>(i)];
                            for (int k = 0; k < channels; ++k) {
                                out[i * channels + k] = run[static_cast<std::size_t>(s.hi * channels + k)] -
                                                        run[static_cast<std::size_t>(s.lo * channels + k)];
                            }
                        }
                    }
                }
#pragma omp for schedule(static)
                for (std::int64_t column = 0; column < columns; ++column) {
                    for (std::int64_t y = 0; y < cellRows; ++y) {
                        prefix[static_cast<std::size_t>((y + 1) * columns + column)] +=
                            prefix[static_cast<std::size_t>(y * columns + column)];
                    }
                }
#pragma omp for schedule(static)
                for (std::int64_t j = 0; j < Yo; ++j) {
                    const Span s = ySpans[static_cast<std::size_t>(j)];
                    for (std::int64_t column = 0; column < columns; ++column) {
                        totals[static_cast<std::size_t>(j * columns + column)] +=
                            sign * (prefix[static_cast<std::size_t>(s.hi * columns + column)] -
                                    prefix[static_cast<std::size_t>(s.lo * columns + column)]);
                    }
                }
            }
        }
    };

    const std::int64_t pointsPerPlane = Yo * Xo;
    const int functionals = weights.functionals();
    Span held{0, 0};
    for (std::int64_t i = 0; i < points[0]; ++i) {
        if (stop.stopRequested()) {
            return;
        }
        const Span want = zSpans[static_cast<std::size_t>(i)];
        if (want.lo >= held.hi) {
            std::fill(totals.begin(), totals.end(), 0);
            held = {want.lo, want.lo};
        }
        for (std::int64_t z = held.hi; z < want.hi && !stop.stopRequested(); ++z) {
            addPlane(z, 1);
        }
        for (std::int64_t z = held.lo; z < want.lo && !stop.stopRequested(); ++z) {
            addPlane(z, -1);
        }
        if (stop.stopRequested()) {
            return;
        }
        held = want;
#pragma omp parallel for schedule(static) num_threads(team)
        for (std::int64_t p = 0; p < pointsPerPlane; ++p) {
            const std::int64_t* sums = &totals[static_cast<std::size_t>(p * channels)];
            const std::int64_t cells = sums[features];
            double values[4];
            functionalsOf(weights, sums, voxelSize, values);
            for (int k = 0; k < functionals; ++k) {
                densities[static_cast<std::size_t>(k)][i * pointsPerPlane + p] =
                    cells == 0 ? std::numeric_limits<double>::quiet_NaN()
                               : perVolume(values[k], cells, voxelSize, weights.dims);
            }
        }
    }
}

}  // namespace lithoscope
