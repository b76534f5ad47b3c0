/*
 * Exposes the distance transform of a labelled image to Python, whole or one pass at a time, along
 * with local thickness and the largest value of a map. Each binding checks its arguments and takes
 * raw pointers first, then runs its kernel inside runWithoutLock on those pointers and plain C++
 * values. A 2-D array is handled as a volume of one plane, so its axes move up by one. For an
 * image in blocks, line_distances comes first and makes squared distances, then envelope_lines
 * works on them in place along the further axes, with root kept for the last pass.
 */
#include "bindings/lithokit/distancesBinding.h"

#include "bindings/arrayView.h"
#include "bindings/lithokit/labelArrays.h"
#include "bindings/lithokit/outputArray.h"
#include "bindings/lithokit/require.h"
#include "bindings/lithokit/withoutLock.h"
#include "common/outOfMemory.h"
#include "common/workControl.h"
#include "distances/distanceMap.h"
#include "distances/localThickness.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

namespace {

using Field = py::array_t<double, py::array::c_style>;

// Spacing and border per volume axis; the plane of a 2-D image lies along
// axes 1 and 2, axis 0 having one voxel and no border.
DistanceGeometry geometryOf(const std::vector<std::int64_t>& shape, const std::vector<double>& spacing,
                            bool borderOutside) {
    const std::size_t dims = shape.size();
    require(dims == 2 || dims == 3, "arrays must be 2-D or 3-D");
    require(spacing.size() == dims, "voxel_size must give one size per axis");
    DistanceGeometry geometry;
    // The check on dims has to come before this unsigned subtraction, which would wrap for more
    // than three axes. It gives 1 for a 2-D shape: (40, 50) fills extents 1 and 2, and axis 0
    // keeps the defaults of DistanceGeometry.
    const std::size_t offset = 3 - dims;
    for (std::size_t a = 0; a < dims; ++a) {
        require(shape[a] > 0, "arrays must not be empty");
        // A NaN fails this comparison too, so it is refused along with zero and negative sizes.
        require(spacing[a] > 0, "voxel sizes must be positive");
        geometry.extent[offset + a] = shape[a];
        geometry.spacing[offset + a] = spacing[a];
        geometry.borderOutside[offset + a] = borderOutside;
    }
    return geometry;
}

// Turns an axis of the array into one of the volume: in 2-D, 0 becomes 1 and 1 becomes 2, while in
// 3-D the number stays as it is.
int volumeAxis(int axis, std::size_t dims) {
    require(axis >= 0 && axis < static_cast<int>(dims), "axis out of range");
    return axis + 3 - static_cast<int>(dims);
}

struct Labels {
    // labels.image points into the memory this view describes, so the whole struct has to stay
    // alive until the kernel has returned.
    StridedIntegerView view;
    PhaseLabels labels;

    Labels(py::handle image, const std::vector<std::uint64_t>& phases) {
        require(viewStridedIntegers(image, view), "image must be an integer or bool ndarray in native byte order");
        require(view.shape.size() == 2 || view.shape.size() == 3, "image must be 2-D or 3-D");
        labels.image = volumeOf(view);
        labels.phases = phases;
    }
};

Field newField(const std::vector<std::int64_t>& shape, const char* what) {
    return outputArray<double>(std::vector<py::ssize_t>(shape.begin(), shape.end()), what);
}

// A writable C-contiguous float64 array, updated in place.
std::vector<std::int64_t> fieldShape(const py::array& field) {
    // The kernels walk the data through one flat pointer and write to it, so another element type,
    // gaps between rows or a read-only array must be refused. Nothing is converted here, because a
    // converted copy would take the results in place of the caller's array.
    require(py::isinstance<Field>(field) && (field.flags() & py::array::c_style) != 0 && field.writeable(),
            "field must be a writable C-contiguous float64 ndarray");
    return std::vector<std::int64_t>(field.shape(), field.shape() + field.ndim());
}

Field distanceMapBinding(py::handle image, const std::vector<std::uint64_t>& phases,
                         const std::vector<double>& spacing, bool borderOutside, bool squared,
                         std::uint32_t threads) {
    const Labels arguments(image, phases);
    const DistanceGeometry geometry = geometryOf(arguments.view.shape, spacing, borderOutside);
    // The array is made while Python objects may still be touched, and its label is what an
    // out-of-memory error will name.
    Field field = newField(arguments.view.shape, squared ? "squared distance map" : "distance map");
    double* out = field.mutable_data();
    // The first axis to be worked on. Axis 0 of a 2-D image has a single voxel, so its passes
    // start at axis 1.
    const int first = arguments.view.shape.size() == 3 ? 0 : 1;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        distanceMap(arguments.labels, first, geometry, squared, out, team, stop);
    });
    return field;
}

Field lineDistancesBinding(py::handle image, int axis, const std::vector<std::uint64_t>& phases,
                           const std::vector<double>& spacing, bool borderOutside, std::uint32_t threads) {
    const Labels arguments(image, phases);
    const DistanceGeometry geometry = geometryOf(arguments.view.shape, spacing, borderOutside);
    const int along = volumeAxis(axis, arguments.view.shape.size());
    Field field = newField(arguments.view.shape, "line distances");
    double* out = field.mutable_data();
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        phaseLineDistances(arguments.labels, along, geometry, out, team, stop);
        // A stop during the pass becomes an exception here, before a partly filled array could be
        // returned.
        stop.throwIfStopped();
    });
    return field;
}

// Works on the caller's own array and returns nothing. If the call is stopped midway, the field
// may hold a mix of old and new values and should not be fed to another pass.
void envelopeLinesBinding(py::array field, int axis, const std::vector<double>& spacing, bool borderOutside,
                          bool root, std::uint32_t threads) {
    const std::vector<std::int64_t> shape = fieldShape(field);
    const DistanceGeometry geometry = geometryOf(shape, spacing, borderOutside);
    const int along = volumeAxis(axis, shape.size());
    double* data = static_cast<double*>(field.mutable_data());
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        envelopeLines(data, along, geometry, root, team, stop);
        stop.throwIfStopped();
    });
}

void localThicknessBinding(py::array field, const std::vector<double>& spacing, double scale,
                           std::uint32_t threads) {
    const std::vector<std::int64_t> shape = fieldShape(field);
    // The field already holds squared distances, so no border is asked for here; only extents and
    // voxel sizes matter to this step.
    const DistanceGeometry geometry = geometryOf(shape, spacing, false);
    double* data = static_cast<double*>(field.mutable_data());
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) { localThickness(data, geometry, scale, team, stop); });
}

double largestValueBinding(py::array field, std::uint32_t threads) {
    // The array is only read and is scanned as one flat run, so it need not be writable and may
    // have any number of axes.
    require(py::isinstance<Field>(field) && (field.flags() & py::array::c_style) != 0,
            "field must be a C-contiguous float64 ndarray");
    const double* data = static_cast<const double*>(field.data());
    const auto count = static_cast<std::int64_t>(field.size());
    const int team = teamSizeFor(threads);
    // Written inside the run and read once runWithoutLock has returned.
    double largest = 0.0;
    runWithoutLock([&](StopSignal&) { largest = largestValue(data, count, team); });
    return largest;
}

}  // namespace

void registerDistances(py::module_& module) {
    using namespace pybind11::literals;
    // The py::arg names are matched to the binding's parameters by position, so both lists must
    // change together. The wrapper carries the public function's name, which is why the single
    // passes below also go by lithokit.distance_map.
    module.def("distance_map", namingFailuresOf("lithokit.distance_map", &distanceMapBinding),
               "image"_a, "phases"_a, "voxel_size"_a, "border_outside"_a,
               "squared"_a, "threads"_a,
               "float64 map of the distance (squared: its square) from each voxel of the phases to the nearest "
               "voxel of none of them; infinity where there is none");
    module.def("line_distances", namingFailuresOf("lithokit.distance_map", &lineDistancesBinding),
               "image"_a, "axis"_a, "phases"_a, "voxel_size"_a,
               "border_outside"_a, "threads"_a, "the first pass: squared distances along axis, as a new float64 array");
    module.def("envelope_lines", namingFailuresOf("lithokit.distance_map", &envelopeLinesBinding),
               "field"_a, "axis"_a, "voxel_size"_a, "border_outside"_a,
               "root"_a, "threads"_a, "a later pass along axis, in place (root: square roots of the results)");
    module.def("local_thickness", namingFailuresOf("lithokit.local_thickness", &localThicknessBinding),
               "field"_a, "voxel_size"_a, "scale"_a, "threads"_a,
               "a squared distance map replaced in place by its local thickness times scale");
    module.def("largest_value", namingFailuresOf("lithokit.distance_map", &largestValueBinding), "field"_a, "threads"_a,
               "the largest value of a float64 map, 0 when none is above 0");
}

}  // namespace lithoscope
