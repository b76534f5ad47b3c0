/*
 * Exposes the per-vertex curvature computation to Python. The arguments are wrapped in views and
 * checked for shape, size and index range; the output views are then prepared against the memory
 * of the inputs, the computation fills them through bare pointers, and they are committed last. A
 * failed check throws before any output is prepared, so a refused call never reaches the
 * computation.
 */
#include "curvatureArraysBinding.h"

#include "arrayView.h"
#include "curvatureArrays.h"
#include "withoutLock.h"

#include <cstdint>
#include <string>

namespace lithoscope {

namespace {

void curvatureArraysBinding(InputArray<std::int32_t> faces, InputArray<double> vertices, OutputArray<double> mean,
                            OutputArray<double> gaussian, OutputArray<double> area, OutputArray<double> k1,
                            OutputArray<double> k2, OutputArray<std::uint8_t> boundary) {
    InputView<std::int32_t> facesView(faces);
    InputView<double> verticesView(vertices);
    OutputView<double> meanView(mean, "mean");
    OutputView<double> gaussianView(gaussian, "gaussian");
    OutputView<double> areaView(area, "area");
    OutputView<double> k1View(k1, "k1");
    OutputView<double> k2View(k2, "k2");
    OutputView<std::uint8_t> boundaryView(boundary, "boundary");
    // The package has checked the shapes; this only keeps the native side inside the arrays.
    if (facesView.ndim() != 2 || facesView.extent(1) != 3 || verticesView.ndim() != 2 ||
        verticesView.extent(1) != 3) {
        throw py::value_error("faces and vertices must have shapes (F, 3) and (V, 3), got " +
                              facesView.shapeText() + " and " + verticesView.shapeText());
    }
    const auto faceCount = static_cast<std::size_t>(facesView.extent(0));
    const auto vertexCount = static_cast<std::size_t>(verticesView.extent(0));
    // The computation receives one vertexCount and no length per array, so a size that differs
    // must be refused here.
    for (const py::ssize_t size : {meanView.size(), gaussianView.size(), areaView.size(), k1View.size(),
                                   k2View.size(), boundaryView.size()}) {
        if (static_cast<std::size_t>(size) != vertexCount) {
            throw py::value_error("every result array must hold one entry per vertex");
        }
    }
    // The package leaves this check of narrow indices to the native side.
    const std::int32_t* indices = facesView.data();
    // Slots run row after row, three to a face: a bad index in slot 7 is reported as row 2.
    // Without vertices, any face is refused.
    for (std::size_t slot = 0; slot < 3 * faceCount; ++slot) {
        if (indices[slot] < 0 || static_cast<std::size_t>(indices[slot]) >= vertexCount) {
            throw py::value_error("faces must index the " + std::to_string(vertexCount) + " vertices (0 to " +
                                  std::to_string(static_cast<std::int64_t>(vertexCount) - 1) + "), row " +
                                  std::to_string(slot / 3) + " holds " + std::to_string(indices[slot]));
        }
    }
    const std::initializer_list<MemoryRange> inputs{facesView.memory(), verticesView.memory()};
    for (OutputView<double>* view : {&meanView, &gaussianView, &areaView, &k1View, &k2View}) {
        view->prepare(vertexCount, inputs);
    }
    boundaryView.prepare(vertexCount, inputs);
    // Indices checked non-negative above: the same values as unsigned.
    const auto* faceData = reinterpret_cast<const std::uint32_t*>(indices);
    const double* vertexData = verticesView.data();
    const CurvatureArrays out{meanView.data(), gaussianView.data(), areaView.data(),
                              k1View.data(),   k2View.data(),       boundaryView.data()};
    // The body uses only bare pointers and counts, no Python object, because it runs without the
    // lock. The views stay alive in this function, which keeps those pointers usable.
    runWithoutLock([&](StopSignal& stop) {
        curvatureArrays(faceData, faceCount, vertexData, vertexCount, out, stop);
    });
    // Reached only if the run returned without throwing. The boundary view is committed apart
    // because its element type differs from the loop's.
    for (OutputView<double>* view : {&meanView, &gaussianView, &areaView, &k1View, &k2View}) {
        view->commit();
    }
    boundaryView.commit();
}

}  // namespace

// pybind11 pairs these names with the parameters by position, so both orders must change together:
// swapping two double outputs would still compile but mislabel the results.
void registerCurvatureArrays(py::module_& module) {
    module.def("curvature_arrays", &curvatureArraysBinding, py::arg("faces"), py::arg("vertices"), py::arg("mean"),
               py::arg("gaussian"), py::arg("area"), py::arg("k1"), py::arg("k2"), py::arg("boundary"),
               "Fills the per-vertex arrays of the mesh's curvatures (boundary as uint8).");
}

}  // namespace lithoscope
