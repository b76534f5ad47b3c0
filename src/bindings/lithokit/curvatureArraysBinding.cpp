/*
 * Offers the curvature computation to Python as a function that fills arrays supplied by the
 * caller. The binding checks shapes and sizes first, then the values of both tables, and only then
 * lets the outputs allocate staging buffers. The computation gets raw pointers alone, and its
 * results reach staged arrays in the commits at the end. An error before those commits therefore
 * leaves each staged array as it was.
 */
#include "bindings/lithokit/curvatureArraysBinding.h"

#include "bindings/arrayView.h"
#include "bindings/lithokit/require.h"
#include "bindings/lithokit/withoutLock.h"
#include "common/outOfMemory.h"
#include "curvatures/curvatureArrays.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace lithoscope {

namespace {

// The indices as the computation reads them, each checked to lie in
// 0 … vertexCount − 1 on the way, in one pass; the message names the row.
std::unique_ptr<std::uint32_t[]> checkedIndices(const std::int64_t* faces, std::size_t faceCount,
                                                std::size_t vertexCount) {
    // Left uninitialised, since the loop below writes each slot.
    std::unique_ptr<std::uint32_t[]> indices(new std::uint32_t[3 * faceCount]);
    const auto vertices = static_cast<std::int64_t>(vertexCount);
    bool inside = true;
    for (std::size_t slot = 0; slot < 3 * faceCount; ++slot) {
        // Validity is gathered into one flag while the narrowing goes on, so the good case needs a
        // single pass. A negative index wraps in the cast, but such a table is never returned: the
        // flag leads to the search and its exception.
        inside = inside && faces[slot] >= 0 && faces[slot] < vertices;
        indices[slot] = static_cast<std::uint32_t>(faces[slot]);
    }
    if (!inside) {
        for (std::size_t slot = 0; slot < 3 * faceCount; ++slot) {
            if (faces[slot] < 0 || faces[slot] >= vertices) {
                // Each row has three slots, so slot 7 is reported as row 2. The value printed
                // comes from the original 64-bit table, not from the narrowed one.
                throw py::value_error("faces must index the " + std::to_string(vertexCount) + " vertices (0 to " +
                                      std::to_string(vertices - 1) + "), row " + std::to_string(slot / 3) +
                                      " holds " + std::to_string(faces[slot]));
            }
        }
    }
    return indices;
}

// Refuses a vertex with a NaN or infinite coordinate, naming its row as
// Python prints it.
void requireFinite(const double* vertices, std::size_t vertexCount) {
    bool finite = true;
    for (std::size_t i = 0; i < 3 * vertexCount; ++i) {
        finite = finite && std::isfinite(vertices[i]);
    }
    if (finite) {
        return;
    }
    std::size_t row = 0;
    // Needs no bound on row: the pass above has found a non-finite coordinate, so the loop stops
    // at its row at the latest.
    while (std::isfinite(vertices[3 * row]) && std::isfinite(vertices[3 * row + 1]) &&
           std::isfinite(vertices[3 * row + 2])) {
        ++row;
    }
    // Going through Python floats and repr makes the message read like the caller's own data, for
    // example [0.0, nan, 1.0].
    py::list coordinates;
    for (int k = 0; k < 3; ++k) {
        coordinates.append(py::float_(vertices[3 * row + k]));
    }
    throw py::value_error("vertices must be finite, row " + std::to_string(row) + " holds " +
                          std::string(py::str(py::repr(coordinates))));
}

void curvatureArraysBinding(InputArray<std::int64_t> faces, InputArray<double> vertices, OutputArray<double> mean,
                            OutputArray<double> gaussian, OutputArray<double> area, OutputArray<double> k1,
                            OutputArray<double> k2, OutputArray<std::uint8_t> boundary) {
    InputView<std::int64_t> facesView(faces);
    InputView<double> verticesView(vertices);
    OutputView<double> meanView(mean, "mean");
    OutputView<double> gaussianView(gaussian, "gaussian");
    OutputView<double> areaView(area, "area");
    OutputView<double> k1View(k1, "k1");
    OutputView<double> k2View(k2, "k2");
    OutputView<std::uint8_t> boundaryView(boundary, "boundary");
    // The number of axes is tested before extent(1), which would read past the end of the shape of
    // a 1-D array.
    require(facesView.ndim() == 2 && facesView.extent(1) == 3 && verticesView.ndim() == 2 &&
                verticesView.extent(1) == 3,
            "faces and vertices must have shapes (F, 3) and (V, 3), got " + facesView.shapeText() + " and " +
                verticesView.shapeText());
    const auto faceCount = static_cast<std::size_t>(facesView.extent(0));
    const auto vertexCount = static_cast<std::size_t>(verticesView.extent(0));
    for (const py::ssize_t size : {meanView.size(), gaussianView.size(), areaView.size(), k1View.size(),
                                   k2View.size(), boundaryView.size()}) {
        // Only the total size counts, so an array of shape (V, 1) passes as well as (V,). Entry i
        // then belongs to the i-th element in row-major order.
        require(static_cast<std::size_t>(size) == vertexCount, "every result array must hold one entry per vertex");
    }
    // The package leaves these checks, one pass each, to the native side.
    const std::unique_ptr<std::uint32_t[]> indices = checkedIndices(facesView.data(), faceCount, vertexCount);
    requireFinite(verticesView.data(), vertexCount);
    // The vertices may be read in place while results are written, so an output that shares their
    // memory must be staged, or it would alter coordinates still to be read.
    const std::initializer_list<MemoryRange> inputs{facesView.memory(), verticesView.memory()};
    for (OutputView<double>* view : {&meanView, &gaussianView, &areaView, &k1View, &k2View}) {
        view->prepare(vertexCount, inputs);
    }
    boundaryView.prepare(vertexCount, inputs);
    const std::uint32_t* faceData = indices.get();
    // Already gathered, if that was needed, by the call for requireFinite. This call just returns
    // the same pointer, so no copying or signal check is left for the part without the lock.
    const double* vertexData = verticesView.data();
    // Has to follow the prepare() calls, which may move each data() from the array to its staging
    // buffer.
    const CurvatureArrays out{meanView.data(), gaussianView.data(), areaView.data(),
                              k1View.data(),   k2View.data(),       boundaryView.data()};
    // The lambda uses plain pointers and counts and touches no Python object. An exception from it
    // skips the commits; outputs that are written directly may by then hold part of the results.
    runWithoutLock([&](StopSignal& stop) {
        curvatureArrays(faceData, faceCount, vertexData, vertexCount, out, stop);
    });
    for (OutputView<double>* view : {&meanView, &gaussianView, &areaView, &k1View, &k2View}) {
        view->commit();
    }
    boundaryView.commit();
}

}  // namespace

void registerCurvatureArrays(py::module_& module) {
    // Result arrays must already have the exact element type, as their caster never converts: a
    // float32 array for mean or a bool array for boundary is rejected as an argument mismatch. The
    // two input tables are converted when necessary.
    module.def("curvature_arrays", namingFailuresOf("lithokit.curvatures", &curvatureArraysBinding),
               py::arg("faces"), py::arg("vertices"), py::arg("mean"),
               py::arg("gaussian"), py::arg("area"), py::arg("k1"), py::arg("k2"), py::arg("boundary"),
               "Fills the per-vertex arrays of the mesh's curvatures (boundary as uint8).");
}

}  // namespace lithoscope
