/*
 * Checks the shapes of the arrays a Python caller passes, then runs porosityFieldBinary on their
 * data. Views are opened first, and a shape that does not fit raises ValueError before the output
 * is prepared. The output then goes through prepare, the computation and commit, in that order.
 */
#include "bindings/lithoscope/porosityBinding.h"

#include "bindings/pythonSignals.h"
#include "porosityFieldBinary.h"

#include <string>

namespace lithoscope {

void porosityFieldBinaryBinding(InputArray<std::uint8_t> image, InputArray<std::int32_t> points,
                                InputArray<std::int32_t> halfSizes, OutputArray<float> porosity) {
    // Views in argument order; leaving this scope releases them in reverse.
    InputView<std::uint8_t> imageView(image);
    InputView<std::int32_t> pointsView(points);
    InputView<std::int32_t> halfSizesView(halfSizes);
    OutputView<float> porosityView(porosity, "porosity");

    if (imageView.ndim() != 3) {
        throw py::value_error("image must be a 3-D array (z, y, x), got shape " + imageView.shapeText());
    }
    // The ndim test comes first, so that extent(1) is asked only of a 2-D array: shape (5, 3)
    // passes with N = 5, shape (3,) is refused.
    if (pointsView.ndim() != 2 || pointsView.extent(1) != 3) {
        throw py::value_error("points must have shape (N, 3), got shape " + pointsView.shapeText());
    }
    const py::ssize_t pointCount = pointsView.extent(0);
    // Only a lower bound on the size is checked, so a longer array passes.
    if (halfSizesView.size() < pointCount) {
        throw py::value_error("halfSizes must hold at least N = " + std::to_string(pointCount) +
                              " entries, got shape " + halfSizesView.shapeText());
    }
    if (porosityView.size() < pointCount) {
        throw py::value_error("porosity must hold at least N = " + std::to_string(pointCount) +
                              " entries, got shape " + porosityView.shapeText());
    }

    // A stopped computation leaves porosity as it was by itself; staged only
    // for a strided array or one over an input.
    porosityView.prepare(static_cast<std::size_t>(pointCount),
                         {imageView.memory(), pointsView.memory(), halfSizesView.memory()});
    runInterruptible([&](StopSignal& stop) {
        porosityFieldBinary(imageView.data(), imageView.extent(0), imageView.extent(1), imageView.extent(2),
                            pointsView.data(), pointCount, halfSizesView.data(), porosityView.data(), stop);
    });
    // Skipped when runInterruptible throws, which includes a signal found after the computation
    // has returned.
    porosityView.commit();
}

}  // namespace lithoscope
