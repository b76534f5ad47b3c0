/*
 * Counts the corner configurations of the cells of a label image, turns such counts into Minkowski
 * functionals and densities, and maps window densities over an image. cell_counts yields one
 * integer per configuration, and counts from ranges that do not overlap can be added before
 * minkowski_functionals weighs them. minkowski_map goes from the image to densities in one call.
 * Cells gathers the image, mask and phases for the calls that read an image, and 2-D input is
 * placed on axes 1 and 2 of a volume throughout.
 */
#include "bindings/lithokit/morphologyBinding.h"

#include "bindings/arrayView.h"
#include "bindings/lithokit/outputArray.h"
#include "bindings/lithokit/require.h"
#include "bindings/lithokit/withoutLock.h"
#include "common/outOfMemory.h"
#include "common/workControl.h"
#include "morphology/cellCounts.h"
#include "morphology/cellWeights.h"
#include "morphology/minkowskiMap.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace lithoscope {

namespace {

// The element types by size (1, 2, 4, 8 bytes), unsigned then signed.
constexpr LabelType labelTypes[2][4] = {{LabelType::u8, LabelType::u16, LabelType::u32, LabelType::u64},
                                        {LabelType::i8, LabelType::i16, LabelType::i32, LabelType::i64}};

// Gives the column of labelTypes for an element size, so 4 bytes give column 2. Other sizes throw,
// which keeps the lookup inside the table.
int sizeIndex(std::size_t itemSize) {
    switch (itemSize) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        throw py::type_error("image has an unsupported element size");
    }
}

// A 2-D view is plane 0 of a volume (1, Y, X).
LabelVolume asVolume(const StridedIntegerView& view) {
    LabelVolume volume;
    volume.data = view.data;
    // Only kind 'i' selects the signed row. A bool array has kind 'b' and so is read as u8, while
    // a signed 2-byte array gives labelTypes[1][1], which is i16.
    volume.type = labelTypes[view.kind == 'i'][sizeIndex(view.itemSize)];
    // Callers have checked for two or three axes, without which this unsigned difference could
    // wrap. For a 2-D view it is 1, and axis 0 keeps the defaults of LabelVolume.
    const std::size_t first = 3 - view.shape.size();
    for (std::size_t a = 0; a < view.shape.size(); ++a) {
        volume.extent[first + a] = view.shape[a];
        volume.stride[first + a] = view.strides[a];
    }
    return volume;
}

// The image, mask and phase labels of a call, held while it runs.
struct Cells {
    StridedIntegerView imageView, maskView;
    // selection.mask points at this member, so a copied or moved Cells would still refer to the
    // mask of the old object. The bindings build it as a const local and pass it on by reference.
    LabelVolume mask;
    CellSelection selection;

    Cells(py::handle image, py::handle maskObject, const std::vector<py::int_>& phases, bool maskWindow) {
        require(viewStridedIntegers(image, imageView), "image must be an integer or bool ndarray in native byte order");
        require(imageView.shape.size() == 2 || imageView.shape.size() == 3, "image must be 2-D or 3-D");
        for (const std::int64_t n : imageView.shape) {
            require(n > 0, "image must not be empty");
        }
        selection.image = asVolume(imageView);
        selection.planar = imageView.shape.size() == 2;
        selection.maskWindow = maskWindow;
        if (!maskObject.is_none()) {
            // The kind is looked at only once the view has been filled. An integer mask is refused
            // even if it holds just 0 and 1.
            require(viewStridedIntegers(maskObject, maskView) && maskView.kind == 'b', "mask must be a bool ndarray");
            // Equal shapes let one set of coordinates address both the image and the mask.
            require(maskView.shape == imageView.shape, "mask must have the image's shape");
            mask = asVolume(maskView);
            selection.mask = &mask;
        }
        for (const py::int_& phase : phases) {
            // Keeps the low 64 bits, so phase -1 becomes 18446744073709551615, the same bits as a
            // 64-bit -1. That value is also what the call returns on failure, so only
            // PyErr_Occurred can tell the two apart.
            selection.phases.push_back(PyLong_AsUnsignedLongLongMask(phase.ptr()));
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        }
    }

    int dims() const { return selection.planar ? 2 : 3; }
};

py::array_t<std::int64_t> cellCounts(py::handle image, py::handle mask, const std::vector<py::int_>& phases,
                                     bool maskWindow, const std::vector<std::int64_t>& lo,
                                     const std::vector<std::int64_t>& hi, std::uint32_t threads) {
    const Cells cells(image, mask, phases, maskWindow);
    const int dims = cells.dims();
    require(static_cast<int>(lo.size()) == dims && static_cast<int>(hi.size()) == dims,
            "lo and hi must give one first corner per axis");
    CellRange range;
    // For a 2-D image the loop below sets only axes 1 and 2, so axis 0 gets its end here. A 3-D
    // call overwrites it.
    range.hi[0] = 1;
    for (int a = 0; a < dims; ++a) {
        const int v = a + 3 - dims;
        // The ranges are half-open and name a cell by its first corner. On an axis of 10 voxels,
        // lo = -1 and hi = 10 give 11 cells, from the one with corners -1 and 0 to the one with
        // corners 9 and 10. Splitting that into [-1, 4) and [4, 10) counts each cell once, and lo
        // equal to hi selects none.
        require(-1 <= lo[a] && lo[a] <= hi[a] && hi[a] <= cells.selection.image.extent[v],
                "lo and hi must lie in -1 … extent");
        range.lo[v] = lo[a];
        range.hi[v] = hi[a];
    }
    std::vector<std::int64_t> counts;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) { countCells(cells.selection, range, team, stop, counts); });
    // NumPy arrays may only be made with the interpreter lock held, so the counts are gathered in
    // a vector and copied after the run.
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(counts.size()));
    std::copy(counts.begin(), counts.end(), out.mutable_data());
    return out;
}

void checkConnectivity(int dims, int connectivity) {
    require((dims == 3 && (connectivity == 6 || connectivity == 26)) ||
                (dims == 2 && (connectivity == 4 || connectivity == 8)),
            "connectivity must be 6 or 26 in 3-D, 4 or 8 in 2-D");
}

// The voxel's sides, one per axis of the image (z, y, x), as the core's (z, y, x).
AxisScale spacingOf(const std::vector<double>& sides, int dims) {
    require(static_cast<int>(sides.size()) == dims, "voxel_size must give one side per axis");
    // The unused axis 0 of a 2-D image keeps a side of 1, so sides (0.5, 2) become (1, 0.5, 2).
    AxisScale spacing{1.0, 1.0, 1.0};
    for (int a = 0; a < dims; ++a) {
        require(std::isfinite(sides[a]) && sides[a] > 0, "voxel_size must be positive and finite");
        spacing[a + 3 - dims] = sides[a];
    }
    return spacing;
}

// Checks the pairing of dims and connectivity before any weights are made from it.
MinkowskiWeights checkedWeights(int dims, int connectivity, const AxisScale& spacing) {
    checkConnectivity(dims, connectivity);
    return minkowskiWeights(dims, connectivity, spacing);
}

py::array_t<std::int32_t> features(int dims, int connectivity) {
    // This also refuses dims other than 2 and 3, so the choice of classes below may take anything
    // that is not 3 as 2.
    checkConnectivity(dims, connectivity);
    const std::vector<std::int32_t> perClass = cellFeatures(dims, connectivity);
    const py::ssize_t classes = dims == 3 ? cellClasses3d : cellClasses2d;
    // The table is flat with the features of one configuration side by side, so the number of
    // columns follows by division: 4096 entries for 256 configurations make 16.
    py::array_t<std::int32_t> out({classes, static_cast<py::ssize_t>(perClass.size()) / classes});
    std::copy(perClass.begin(), perClass.end(), out.mutable_data());
    return out;
}

// The forcecast flag lets counts arrive as another numeric type or layout; pybind11 then converts
// them to a contiguous int64 array.
py::tuple functionals(py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts, int dims,
                      int connectivity, const std::vector<double>& voxelSize, std::int64_t volumeCells) {
    const AxisScale spacing = spacingOf(voxelSize, dims);
    const MinkowskiWeights weights = checkedWeights(dims, connectivity, spacing);
    const std::size_t classes = weights.perClass.size() / static_cast<std::size_t>(weights.terms);
    require(counts.ndim() == 1 && static_cast<std::size_t>(counts.shape(0)) == classes,
            "counts must hold one entry per configuration");
    // Sums stay in integers until functionalsOf turns them into floating point, so rounding does
    // not depend on the order of configurations. A configuration counted 5 times with weight -2
    // adds -10 to its term. The weights of configuration c start at c times terms.
    std::vector<std::int64_t> totals(static_cast<std::size_t>(weights.terms), 0);
    for (std::size_t c = 0; c < classes; ++c) {
        for (int k = 0; k < weights.terms; ++k) {
            totals[static_cast<std::size_t>(k)] +=
                counts.data()[c] * weights.perClass[c * static_cast<std::size_t>(weights.terms) + k];
        }
    }
    // Room for the four functionals of a volume; an image in the plane uses fewer.
    // weights.functionals() must not exceed this size.
    double values[4];
    functionalsOf(weights, totals.data(), values);
    py::tuple totalsOut(weights.functionals()), densities(weights.functionals());
    for (int k = 0; k < weights.functionals(); ++k) {
        totalsOut[k] = values[k];
        densities[k] = perVolume(values[k], volumeCells, spacing, dims);
    }
    return py::make_tuple(totalsOut, densities);
}

py::tuple functionalMap(py::handle image, py::handle mask, const std::vector<py::int_>& phases, int connectivity,
                        std::int64_t halfSize, std::int64_t step, py::handle origin, py::handle count,
                        const std::vector<double>& voxelSize, std::uint32_t threads) {
    const Cells cells(image, mask, phases, true);
    require(halfSize >= 0 && step >= 1, "half_size must be at least 0 and step at least 1");
    const AxisScale spacing = spacingOf(voxelSize, cells.dims());
    const MinkowskiWeights weights = checkedWeights(cells.dims(), connectivity, spacing);
    const int dims = cells.dims();
    MapPoints points;
    // By default the grid covers the image at every step-th voxel; a given origin replaces both
    // its start and its counts below.
    points.count = mapPoints(cells.selection, step);
    // count is read only together with origin, so a caller who gives an origin must give a count
    // as well.
    if (!origin.is_none()) {
        const auto first = origin.cast<std::vector<std::int64_t>>();
        const auto counts = count.cast<std::vector<std::int64_t>>();
        require(static_cast<int>(first.size()) == dims && static_cast<int>(counts.size()) == dims,
                "origin and count must give one entry per axis");
        for (int a = 0; a < dims; ++a) {
            // Only the last point needs testing against the extent. With 100 voxels, step 10 and a
            // first point of 5, a count of 10 ends at 95 and passes, while 11 would end at 105. A
            // count of 0 has no last point and skips that test.
            require(first[a] >= 0 && counts[a] >= 0 && (counts[a] == 0 || first[a] + (counts[a] - 1) * step <
                                                                              cells.selection.image.extent[a + 3 - dims]),
                    "the map's points must lie inside the image");
            points.origin[a + 3 - dims] = first[a];
            points.count[a + 3 - dims] = counts[a];
        }
    }
    // Leaves out the volume's axis 0 for a 2-D image, so the maps have as many axes as the image.
    std::vector<py::ssize_t> shape;
    for (int a = 3 - dims; a < 3; ++a) {
        shape.push_back(static_cast<py::ssize_t>(points.count[a]));
    }
    std::vector<py::array_t<double>> arrays;
    std::vector<double*> outputs;
    for (int k = 0; k < weights.functionals(); ++k) {
        // Growing the vector moves the array handles but not their data, so the pointers collected
        // in outputs stay valid. The arrays must outlive the run, which writes through those
        // pointers.
        arrays.push_back(outputArray<double>(shape, "map of functional " + std::to_string(k)));
        outputs.push_back(arrays.back().mutable_data());
    }
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        minkowskiMap(cells.selection, weights, halfSize, step, points, spacing, team, stop, outputs);
    });
    py::tuple out(arrays.size());
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // Stores another reference to the array; the map itself is not copied.
        out[k] = arrays[k];
    }
    return out;
}

}  // namespace

void registerMorphology(py::module_& module) {
    using namespace pybind11::literals;
    // The names passed to namingFailuresOf are those of the public functions, so the three helpers
    // share lithokit.minkowski and only the map has its own.
    module.def("cell_counts", namingFailuresOf("lithokit.minkowski", &cellCounts),
               "image"_a, "mask"_a, "phases"_a, "mask_window"_a, "lo"_a, "hi"_a,
               "threads"_a,
               "configuration counts (256 in 3-D, 16 in 2-D) of the cells whose first corner lies in [lo, hi) per "
               "axis, corners outside the image background");
    module.def("cell_features", namingFailuresOf("lithokit.minkowski", &features), "dims"_a, "connectivity"_a,
               "the integer features of every configuration, classes × features (16 in 3-D, 5 in 2-D)");
    module.def("minkowski_functionals", namingFailuresOf("lithokit.minkowski", &functionals),
               "counts"_a, "dims"_a, "connectivity"_a, "voxel_size"_a,
               "volume_cells"_a, "(functionals, densities per unit volume of volume_cells voxels) of the counts");
    module.def("minkowski_map", namingFailuresOf("lithokit.minkowski_map", &functionalMap),
               "image"_a, "mask"_a, "phases"_a, "connectivity"_a, "half_size"_a,
               "step"_a, "origin"_a, "count"_a, "voxel_size"_a, "threads"_a,
               "one array of window densities per functional, around the voxels origin + step · i (origin None: 0, "
               "every step-th voxel)");
}

}  // namespace lithoscope
