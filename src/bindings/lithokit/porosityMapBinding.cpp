/*
 * Computes the local porosity of a 3-D uint8 image, either on a regular grid of points or in
 * windows that each have their own centre and half size. Both bindings wrap the arrays in views,
 * check shapes, prepare the outputs, take raw pointers, run the kernel inside runWithoutLock and
 * then commit. That order matters: pointers are taken after prepare, and a kernel that throws
 * leaves commit undone.
 */
#include "bindings/lithokit/porosityMapBinding.h"

#include "bindings/arrayView.h"
#include "bindings/lithokit/require.h"
#include "bindings/lithokit/withoutLock.h"
#include "common/outOfMemory.h"
#include "porosity/porosityMap.h"
#include "porosity/porositySamples.h"

#include <cstdint>
#include <string>

namespace lithoscope {

namespace {

// Fills an array supplied by the caller, whose shape also decides how many grid points are
// computed. A larger grid can thus be done in parts by changing the first point and the size of
// map.
void porosityMapBinding(InputArray<std::uint8_t> image, OutputArray<float> map, std::int64_t first0,
                        std::int64_t first1, std::int64_t first2, std::int64_t step, std::int64_t halfSize,
                        std::uint32_t threads) {
    InputView<std::uint8_t> imageView(image);
    OutputView<float> mapView(map, "map");
    require(imageView.ndim() == 3, "image must be 3-D, got shape " + imageView.shapeText());
    require(mapView.ndim() == 3, "map must be 3-D, got shape " + mapView.shapeText());
    require(step >= 1, "step must be at least 1");
    // Point i on an axis lies at first + i * step: with first 4, step 8 and a map extent of 3, the
    // points are 4, 12 and 20.
    const MapGrid grid{{first0, first1, first2}, {mapView.extent(0), mapView.extent(1), mapView.extent(2)}, step};
    // The image's memory range is passed along so that the output can be checked against the input
    // it is computed from. The pointer to the output is taken only afterwards.
    mapView.prepare(static_cast<std::size_t>(mapView.size()), {imageView.memory()});
    const std::uint8_t* voxels = imageView.data();
    float* out = mapView.data();
    const std::int64_t d0 = imageView.extent(0);
    const std::int64_t d1 = imageView.extent(1);
    const std::int64_t d2 = imageView.extent(2);
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) { porosityMap(voxels, d0, d1, d2, grid, halfSize, out, team, stop); });
    // Reached only when the kernel has returned without throwing.
    mapView.commit();
}

// Gives the sum, the count and the porosity for each centre, with entry i of the three outputs
// belonging to row i of centres and entry i of half_sizes.
void windowTotalsBinding(InputArray<std::uint8_t> image, InputArray<std::int32_t> centres,
                         InputArray<std::int32_t> halfSizes, OutputArray<std::uint64_t> sums,
                         OutputArray<std::uint64_t> counts, OutputArray<float> values, std::uint32_t threads) {
    InputView<std::uint8_t> imageView(image);
    InputView<std::int32_t> centresView(centres);
    InputView<std::int32_t> halfSizesView(halfSizes);
    OutputView<std::uint64_t> sumsView(sums, "sums");
    OutputView<std::uint64_t> countsView(counts, "counts");
    OutputView<float> valuesView(values, "values");
    require(imageView.ndim() == 3, "image must be 3-D, got shape " + imageView.shapeText());
    // The second extent is read only once the array is known to have two axes.
    require(centresView.ndim() == 2 && centresView.extent(1) == 3,
            "centres must have shape (N, 3), got shape " + centresView.shapeText());
    const py::ssize_t count = centresView.extent(0);
    // Only the number of entries is compared, so arrays of another shape with the same size pass
    // as well.
    require(halfSizesView.size() == count && sumsView.size() == count && countsView.size() == count &&
                valuesView.size() == count,
            "half_sizes, sums, counts and values must hold one entry per centre");
    // The list's backing array lives as long as this variable, which is why the list can be named
    // and used for the three calls below. Returning it or keeping a copy of it beyond this
    // function would leave it dangling.
    const std::initializer_list<MemoryRange> inputs{imageView.memory(), centresView.memory(), halfSizesView.memory()};
    sumsView.prepare(static_cast<std::size_t>(count), inputs);
    countsView.prepare(static_cast<std::size_t>(count), inputs);
    valuesView.prepare(static_cast<std::size_t>(count), inputs);
    const std::uint8_t* voxels = imageView.data();
    const std::int32_t* centreData = centresView.data();
    const std::int32_t* halfSizeData = halfSizesView.data();
    std::uint64_t* sumData = sumsView.data();
    std::uint64_t* countData = countsView.data();
    float* valueData = valuesView.data();
    const std::int64_t d0 = imageView.extent(0);
    const std::int64_t d1 = imageView.extent(1);
    const std::int64_t d2 = imageView.extent(2);
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        porosityWindowTotals(voxels, d0, d1, d2, centreData, halfSizeData, count, sumData, countData, valueData, team,
                             stop);
    });
    // The three outputs are committed together after the run, so an exception in the kernel skips
    // them all.
    sumsView.commit();
    countsView.commit();
    valuesView.commit();
}

}  // namespace

void registerPorosityMap(py::module_& module) {
    module.def("porosity_map", namingFailuresOf("lithokit.porosity_map", &porosityMapBinding),
               py::arg("image"), py::arg("map"), py::arg("first0"),
               py::arg("first1"), py::arg("first2"), py::arg("step"), py::arg("half_size"), py::arg("threads"),
               "Fills map (3-D float32) with the local porosity of the grid point (first0, first1, first2) + index·step of image.");
    // Failures carry the name lithokit.local_porosity, the function a user calls, and not the name
    // of this helper.
    module.def("window_totals", namingFailuresOf("lithokit.local_porosity", &windowTotalsBinding),
               py::arg("image"), py::arg("centres"), py::arg("half_sizes"),
               py::arg("sums"), py::arg("counts"), py::arg("values"), py::arg("threads"),
               "Exact sums and counts, and the porosity, of the window around each centre.");
}

}  // namespace lithoscope
