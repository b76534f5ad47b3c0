/*
 * Counts pairs of voxels, straight segments and chords in label images, for one phase or for equal
 * labels, and returns the raw integer counts to Python. Selection turns the shared image, mask and
 * phase arguments into a volume description, and label_pair_counts does the same work by itself
 * because its labels may be None. Each binding checks its arguments, lets the kernel fill a table
 * inside runWithoutLock and only then copies the table into NumPy arrays. Where an owned box is
 * taken, it limits the first voxel of a pair or segment, so counts from blocks can be added.
 */
#include "bindings/lithokit/twoPointBinding.h"

#include "bindings/arrayView.h"
#include "bindings/lithokit/labelArrays.h"
#include "bindings/lithokit/require.h"
#include "bindings/lithokit/withoutLock.h"
#include "common/outOfMemory.h"
#include "common/workControl.h"
#include "twoPoint/chordLengths.h"
#include "twoPoint/labelPairs.h"
#include "twoPoint/latticeLines.h"
#include "twoPoint/linealPath.h"
#include "twoPoint/pairCounts.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lithoscope {

namespace {

// Reads the arguments every native function shares into views that live as
// long as this object: the buffer requests keep the arrays' memory in place.
struct Selection {
    StridedIntegerView imageView, maskView;
    // selection.mask points at this member, so a Selection must stay where it was built; a copy
    // would refer to the mask of the original.
    LabelVolume mask;
    PhaseSelection selection;
    int dims = 0;

    // Throws on the first argument that does not fit, so a Selection that exists has two or three
    // non-empty axes and, if there is a mask, one of the same shape.
    Selection(py::handle image, py::handle maskObject, py::int_ phase, bool phaseOccurs) {
        require(viewStridedIntegers(image, imageView), "image must be an integer or bool ndarray in native byte order");
        dims = static_cast<int>(imageView.shape.size());
        // Has to come before volumeOf, whose unsigned 3 - size would wrap for an array of more
        // than three axes.
        require(dims == 2 || dims == 3, "image must be 2-D or 3-D");
        for (std::int64_t extent : imageView.shape) {
            require(extent > 0, "image must not be empty");
        }
        selection.image = volumeOf(imageView);
        if (!maskObject.is_none()) {
            // The kind is read only once the view has been filled, and integer masks are refused.
            require(viewStridedIntegers(maskObject, maskView) && maskView.kind == 'b', "mask must be a bool ndarray");
            require(maskView.shape == imageView.shape, "mask must have the image's shape");
            mask = volumeOf(maskView);
            selection.mask = &mask;
        }
        selection.phaseOccurs = phaseOccurs;
        // Keeps the low 64 bits, so -1 and 18446744073709551615 look the same here. The bits alone
        // cannot say which was asked for, and phaseOccurs travels beside them. A failed conversion
        // also returns that largest value, hence the separate look at PyErr_Occurred.
        selection.phaseBits = PyLong_AsUnsignedLongLongMask(phase.ptr());
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }

    // Moves a 2-D axis up by one, so 0 becomes 1. Negative axes are refused, so a caller that
    // gives them a meaning must test for them first.
    int volumeAxis(int axis) const {
        require(axis >= 0 && axis < dims, "axis out of range");
        return axis + 3 - dims;
    }

    // None: the whole volume; else one (first, stop) pair per image axis.
    OwnedBox owned(py::handle boxObject) const {
        // Starting from the whole volume leaves axis 0 of a 2-D image fully covered, as the loop
        // below sets only axes 1 and 2.
        OwnedBox box = OwnedBox::whole(selection.image);
        if (boxObject.is_none()) {
            return box;
        }
        const auto pairs = boxObject.cast<std::vector<std::pair<std::int64_t, std::int64_t>>>();
        require(static_cast<int>(pairs.size()) == dims, "owned must give one (first, stop) pair per axis");
        for (int a = 0; a < dims; ++a) {
            const int v = a + 3 - dims;
            // The pairs are half-open. An axis of 10 voxels may be split into (0, 5) and (5, 10),
            // which own each voxel once, while an empty pair such as (5, 5) is refused.
            require(0 <= pairs[a].first && pairs[a].first < pairs[a].second &&
                        pairs[a].second <= selection.image.extent[v],
                    "owned must lie inside the image and be non-empty");
            box.lo[v] = pairs[a].first;
            box.hi[v] = pairs[a].second;
        }
        return box;
    }
};

// A lattice direction of the image (one component in {-1, 0, 1} per axis,
// not all 0) as the volume's, its first nonzero component made positive: a
// direction and its opposite have the same lines.
Direction directionOf(py::handle object, int dims) {
    const auto given = object.cast<std::vector<std::int64_t>>();
    require(static_cast<int>(given.size()) == dims, "direction must give one component per image axis");
    Direction direction{0, 0, 0};
    std::int64_t sign = 0;
    for (int a = 0; a < dims; ++a) {
        require(given[a] >= -1 && given[a] <= 1, "direction components must be -1, 0 or 1");
        // Only the first nonzero component sets the sign. For (-1, 1) in 2-D it is -1, and the
        // direction {0, -1, 1} becomes {0, 1, -1} below.
        if (sign == 0 && given[a] != 0) {
            sign = given[a];
        }
        direction[a + 3 - dims] = given[a];
    }
    // The sign is still 0 only if the components were all 0, which would step from a voxel to
    // itself.
    require(sign != 0, "direction must not be 0");
    for (std::int64_t& component : direction) {
        component *= sign;
    }
    return direction;
}

// Copies counts of some integer type into a new int64 array. It makes a Python object, so it may
// only be called with the interpreter lock held, that is, outside the function given to
// runWithoutLock.
template <typename T>
py::array_t<std::int64_t> integers(const std::vector<T>& values) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::int64_t* out = array.mutable_data();
    for (std::size_t k = 0; k < values.size(); ++k) {
        out[k] = static_cast<std::int64_t>(values[k]);
    }
    return array;
}

PairPath pairPath(const std::string& name) {
    // With the other names refused here, the last branch below can only mean "chosen".
    require(name == "chosen" || name == "direct" || name == "transform", "path must be chosen, direct or transform");
    return name == "direct" ? PairPath::direct : name == "transform" ? PairPath::transform : PairPath::chosen;
}

// Counts pairs by radial shell in voxels, by radial shell in physical length, or by lag along an
// axis: sides select the second, a negative axis without sides the first. Phase pairs and all
// pairs are returned separately, so blocks can be summed before one is divided by the other.
py::tuple pairCounts(py::handle image, py::handle mask, py::int_ phase, bool phaseOccurs, int axis,
                     double maxDistance, py::handle owned, std::uint32_t threads, py::handle sides,
                     py::handle secondImage, py::int_ secondPhase, bool secondOccurs, bool periodic,
                     const std::string& path, py::handle offsetExtent) {
    const Selection arguments(image, mask, phase, phaseOccurs);
    PairOptions options;
    options.periodic = periodic;
    options.path = pairPath(path);
    require(!periodic || mask.is_none(), "periodic pairs take no mask");
    // Lives until the end of the function because options.second points into it during the run.
    // Being on the heap, the object also keeps its address, which its own mask pointer relies on.
    std::unique_ptr<Selection> second;
    if (!secondImage.is_none()) {
        // The second image is read with the same mask as the first. Its phase arguments matter
        // only in this branch.
        second = std::make_unique<Selection>(secondImage, mask, secondPhase, secondOccurs);
        // A pair looks up x in one image and x + d in the other, so both must cover the same
        // coordinates.
        require(second->imageView.shape == arguments.imageView.shape, "second_image must have the image's shape");
        options.second = &second->selection;
    }
    // When a block is counted, this gives the extents that offsets must fit in instead of the
    // block's own, so that blocks of different sizes can produce the same rows.
    if (!offsetExtent.is_none()) {
        const auto given = offsetExtent.cast<std::vector<std::int64_t>>();
        require(static_cast<int>(given.size()) == arguments.dims, "offset_extent must give one extent per axis");
        for (int a = 0; a < arguments.dims; ++a) {
            require(given[a] > 0, "offset_extent must be positive");
            options.offsetExtent[a + 3 - arguments.dims] = given[a];
        }
    }
    // A NaN fails this comparison as well and is refused.
    require(maxDistance >= 0, "max_distance must not be negative");
    const OwnedBox box = arguments.owned(owned);
    // Any negative axis means radial and becomes -1. It is tested first because
    // Selection::volumeAxis would refuse it.
    const int volumeAxis = axis < 0 ? -1 : arguments.volumeAxis(axis);
    // None: radial shells in voxels; else one voxel side per image axis, the
    // radial shells by physical length.
    std::array<double, 3> side{1.0, 1.0, 1.0};
    const bool weighted = !sides.is_none();
    if (weighted) {
        // The run below looks at sides before the axis, so without this check an axis given along
        // with sides would be ignored silently.
        require(axis < 0, "sides are for radial rows");
        const auto given = sides.cast<std::vector<double>>();
        require(static_cast<int>(given.size()) == arguments.dims, "sides must give one side per image axis");
        for (int a = 0; a < arguments.dims; ++a) {
            // A NaN fails the first test and an infinite side the second.
            require(given[a] > 0 && std::isfinite(given[a]), "sides must be positive and finite");
            side[a + 3 - arguments.dims] = given[a];
        }
    }
    PairCountTable table;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        if (weighted) {
            countAnisotropicRadialPairs(arguments.selection, side, maxDistance, box, team, stop, table, options);
        } else if (volumeAxis < 0) {
            countRadialPairs(arguments.selection, maxDistance, box, team, stop, table, options);
        } else {
            // Lags are whole voxels, so the cast drops the fraction: a distance of 7.9 counts lags
            // up to 7.
            countAxisPairs(arguments.selection, volumeAxis, static_cast<std::int64_t>(maxDistance), box, team, stop,
                           table, options);
        }
    });
    // The number of rows is known only after the run, and the array needs the interpreter lock, so
    // the distances are copied here.
    py::array_t<double> distance(static_cast<py::ssize_t>(table.distance.size()));
    std::copy(table.distance.begin(), table.distance.end(), distance.mutable_data());
    return py::make_tuple(distance, integers(table.phasePairs), integers(table.pairs));
}

// Counts segments along one image axis. A negative axis has no radial meaning here and is refused
// by volumeAxis. Numerators and denominators are returned apart, so the tables of blocks with
// disjoint owned boxes can be added before dividing.
py::tuple segmentCounts(py::handle image, py::handle mask, py::int_ phase, bool phaseOccurs, int axis,
                        std::int64_t maxLength, py::handle owned, std::uint32_t threads) {
    const Selection arguments(image, mask, phase, phaseOccurs);
    require(maxLength >= 0, "max_distance must not be negative");
    const OwnedBox box = arguments.owned(owned);
    const int volumeAxis = arguments.volumeAxis(axis);
    SegmentCountTable table;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        countLinealSegments(arguments.selection, volumeAxis, maxLength, box, team, stop, table);
    });
    return py::make_tuple(integers(table.phaseSegments), integers(table.segments));
}

// Takes no owned box, because a chord is defined by where it ends and a run crossing the border of
// a block would be cut there. The image therefore has to hold the lines in full.
py::tuple chordCounts(py::handle image, py::handle mask, py::int_ phase, bool phaseOccurs, int axis,
                      std::uint32_t threads) {
    const Selection arguments(image, mask, phase, phaseOccurs);
    const int volumeAxis = arguments.volumeAxis(axis);
    ChordCountTable table;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) { countChords(arguments.selection, volumeAxis, team, stop, table); });
    return py::make_tuple(integers(table.chords), static_cast<std::int64_t>(table.phaseVoxels));
}

// Does the work of segmentCounts along a lattice direction, diagonals included. The direction's
// sign is normalised, so the first voxel of a segment that does not wrap is the end with the lower
// coordinate on the first axis the direction moves along, whichever way the caller pointed it.
py::tuple lineSegmentCounts(py::handle image, py::handle mask, py::int_ phase, bool phaseOccurs, py::handle direction,
                            bool periodic, std::int64_t maxLength, py::handle owned, std::uint32_t threads) {
    const Selection arguments(image, mask, phase, phaseOccurs);
    const OwnedBox box = arguments.owned(owned);
    // None passes, as owned then gives the whole volume. Blocks have to be counted without
    // periodic.
    require(!periodic || box.isWhole(arguments.selection.image), "periodic counts own the whole image");
    // Built before the run from the extents and the normalised direction, then handed to the
    // kernel by reference, so it must outlive the run. (1, 1) and (-1, -1) give the same lines.
    const LatticeLines lines(arguments.selection.image.extent, directionOf(direction, arguments.dims), periodic);
    require(maxLength >= 0, "max_length must not be negative");
    SegmentCountTable table;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) {
        countLinealSegmentsAlong(arguments.selection, lines, maxLength, box, team, stop, table);
    });
    return py::make_tuple(integers(table.phaseSegments), integers(table.segments));
}

// Counts chords along lattice lines. With trim, only runs bounded inside image and mask enter the
// histogram; without it, runs cut off by a border are entered too. As in chordCounts there is no
// owned box.
py::tuple lineChordCounts(py::handle image, py::handle mask, py::int_ phase, bool phaseOccurs, py::handle direction,
                          bool periodic, bool trim, std::uint32_t threads) {
    const Selection arguments(image, mask, phase, phaseOccurs);
    const LatticeLines lines(arguments.selection.image.extent, directionOf(direction, arguments.dims), periodic);
    ChordCountTable table;
    const int team = teamSizeFor(threads);
    runWithoutLock([&](StopSignal& stop) { countChordsAlong(arguments.selection, lines, trim, team, stop, table); });
    return py::make_tuple(integers(table.chords), static_cast<std::int64_t>(table.phaseVoxels));
}

// Counts pairs of equal nonzero labels, or all pairs when labels is None. The second form needs
// just the shape, so the number of possible pairs can be had without an array.
py::tuple labelPairCounts(py::handle labels, std::vector<std::int64_t> shape, py::handle direction, double maxDistance,
                          py::handle sides, bool periodic, py::handle owned, std::uint32_t threads,
                          py::handle offsetShape) {
    const int dims = static_cast<int>(shape.size());
    require(dims == 2 || dims == 3, "shape must be 2-D or 3-D");
    // volume.data points into the memory of this view once labels are given, so the view is
    // declared here, at function level, and lasts through the run.
    StridedIntegerView view;
    LabelVolume volume;
    // The extents come from shape first, since there may be no labels to take them from. The
    // offsets and the box further down are derived from them.
    for (int a = 0; a < dims; ++a) {
        require(shape[a] > 0, "shape must not be empty");
        volume.extent[a + 3 - dims] = shape[a];
    }
    if (!labels.is_none()) {
        require(viewStridedIntegers(labels, view), "labels must be an integer or bool ndarray in native byte order");
        require(view.shape == shape, "labels must have the given shape");
        // Replaces the whole description, extents included; these stay the same because the shapes
        // have just been compared.
        volume = volumeOf(view);
    }
    require(maxDistance >= 0, "max_distance must not be negative");
    // The offsets that fit in an image of offset_shape: a block's window
    // counts the rows of the whole image it is cut from.
    std::array<std::int64_t, 3> offsetExtent = volume.extent;
    // A block 64 voxels wide would by itself allow offsets up to 63. With offset_shape giving 256
    // on that axis the offsets run up to 255, so the block returns the same rows as its neighbours
    // and their counts can be added.
    if (!offsetShape.is_none()) {
        const auto given = offsetShape.cast<std::vector<std::int64_t>>();
        require(static_cast<int>(given.size()) == dims, "offset_shape must give one extent per axis");
        for (int a = 0; a < dims; ++a) {
            require(given[a] > 0, "offset_shape must not be empty");
            offsetExtent[a + 3 - dims] = given[a];
        }
    }
    // Follows the same rules as Selection::owned: half-open pairs, none of them empty, and axis 0
    // left whole for a 2-D shape.
    OwnedBox box = OwnedBox::whole(volume);
    if (!owned.is_none()) {
        const auto pairs = owned.cast<std::vector<std::pair<std::int64_t, std::int64_t>>>();
        require(static_cast<int>(pairs.size()) == dims, "owned must give one (first, stop) pair per axis");
        for (int a = 0; a < dims; ++a) {
            const int v = a + 3 - dims;
            require(0 <= pairs[a].first && pairs[a].first < pairs[a].second && pairs[a].second <= volume.extent[v],
                    "owned must lie inside the image and be non-empty");
            box.lo[v] = pairs[a].first;
            box.hi[v] = pairs[a].second;
        }
    }
    OffsetRowList rows;
    // A direction takes precedence, and sides are not read when one is given. The distance then
    // counts steps: for direction (1, 1), lag 3 is the offset (3, 3). A fraction is dropped by the
    // cast.
    if (!direction.is_none()) {
        rows = lineOffsetRows(directionOf(direction, dims), static_cast<std::int64_t>(maxDistance));
    } else if (!sides.is_none()) {
        const auto given = sides.cast<std::vector<double>>();
        require(static_cast<int>(given.size()) == dims, "sides must give one side per image axis");
        std::array<double, 3> side{1.0, 1.0, 1.0};
        for (int a = 0; a < dims; ++a) {
            require(given[a] > 0 && std::isfinite(given[a]), "sides must be positive and finite");
            side[a + 3 - dims] = given[a];
        }
        rows = anisotropicOffsetRows(offsetExtent, side, maxDistance);
    } else {
        rows = radialOffsetRows(offsetExtent, maxDistance);
    }
    std::vector<std::uint64_t> pairs;
    const int team = teamSizeFor(threads);
    // Without labels the volume has extents but no data, so the kernel gets a null pointer as the
    // sign to count every pair, and the extents separately.
    const LabelVolume* counted = labels.is_none() ? nullptr : &volume;
    runWithoutLock([&](StopSignal& stop) {
        countLabelPairs(counted, volume.extent, rows, periodic, box, team, stop, pairs);
    });
    // The distances come from the rows and not from the run. Both arrays follow the order of rows,
    // so entry k of one belongs to entry k of the other.
    py::array_t<double> distance(static_cast<py::ssize_t>(rows.distance.size()));
    std::copy(rows.distance.begin(), rows.distance.end(), distance.mutable_data());
    return py::make_tuple(distance, integers(pairs));
}

}  // namespace

void registerTwoPoint(py::module_& module) {
    using namespace pybind11::literals;
    // The arguments from sides onward have defaults that switch their feature off, so a plain call
    // may leave them out. second_phase and second_occurs are used only when second_image is given.
    // The names must stay in the order of the parameters of pairCounts.
    module.def("pair_counts", namingFailuresOf("lithokit.two_point_probability", &pairCounts),
               "image"_a, "mask"_a, "phase"_a, "phase_occurs"_a, "axis"_a,
               "max_distance"_a, "owned"_a, "threads"_a, "sides"_a = py::none(), "second_image"_a = py::none(),
               "second_phase"_a = py::int_(0), "second_occurs"_a = true, "periodic"_a = false, "path"_a = "chosen",
               "offset_extent"_a = py::none(),
               "(distance, phase_pairs, pairs) per row: radial shells (axis < 0) or lags along axis; pairs (x, x + d) "
               "with x in the owned box ((first, stop) per axis, None: all) and x + d anywhere in image; with sides "
               "(one voxel side per axis), radial shells by physical length, max_distance in the sides' unit; with "
               "second_image, phase pairs have x + d in second_phase of it; periodic: x + d wraps around (no mask); "
               "path: chosen, direct or transform (the same counts); offset_extent: offsets fit in it, not in image");
    module.def("segment_counts", namingFailuresOf("lithokit.lineal_path", &segmentCounts),
               "image"_a, "mask"_a, "phase"_a, "phase_occurs"_a, "axis"_a,
               "max_length"_a, "owned"_a, "threads"_a,
               "(phase_segments, segments) for r = 0 … max_length: segments of r + 1 voxels along axis whose first "
               "voxel lies in the owned box");
    module.def("chord_counts", namingFailuresOf("lithokit.chord_lengths", &chordCounts),
               "image"_a, "mask"_a, "phase"_a, "phase_occurs"_a, "axis"_a,
               "threads"_a, "(histogram, phase_voxels): chords along axis bounded inside image and mask");
    // Shares the public name lithokit.lineal_path with segment_counts, so a failure reads the same
    // whether an axis or a lattice direction was asked for.
    module.def("line_segment_counts", namingFailuresOf("lithokit.lineal_path", &lineSegmentCounts),
               "image"_a, "mask"_a, "phase"_a, "phase_occurs"_a,
               "direction"_a, "periodic"_a, "max_length"_a, "owned"_a, "threads"_a,
               "(phase_segments, segments) for r = 0 … max_length: segments x, x + d, …, x + r·d along a lattice "
               "direction whose first voxel lies in the owned box (the whole image when periodic: lines wrap)");
    module.def("line_chord_counts", namingFailuresOf("lithokit.chord_lengths", &lineChordCounts),
               "image"_a, "mask"_a, "phase"_a, "phase_occurs"_a,
               "direction"_a, "periodic"_a, "trim"_a, "threads"_a,
               "(histogram, phase_voxels): chords along the lines of a lattice direction, entries 0 … the longest "
               "line; trim: only runs bounded inside image and mask");
    // The text passed here is a description instead of a function's name and is what a failure
    // will be reported under.
    module.def("label_pair_counts", namingFailuresOf("lithokit's label pair counts", &labelPairCounts),
               "labels"_a, "shape"_a, "direction"_a, "max_distance"_a,
               "sides"_a, "periodic"_a, "owned"_a, "threads"_a, "offset_shape"_a = py::none(),
               "(distance, pairs) per row: pairs (x, x + d) with equal nonzero labels (labels None: every pair), x "
               "in the owned box; rows radial (direction None; by physical length with sides) or lags "
               "0 … max_distance along a lattice direction, over the offsets that fit in offset_shape (None: shape)");
}

}  // namespace lithoscope
