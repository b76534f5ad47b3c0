#include "correlationBinding.h"

#include "correlationFunction.h"

#include <algorithm>
#include <string>

namespace lithoscope {

namespace {

std::string extentsText(std::int64_t Z, std::int64_t Y, std::int64_t X) {
    return "(" + std::to_string(Z) + ", " + std::to_string(Y) + ", " + std::to_string(X) + ")";
}

// The refusals that need the extents alone, made before the field is gathered
// or the output staged, so that they cost nothing however large the arrays
// are. A field offers at most one length per sum of squares of the offsets it
// holds, and needs more lengths than rows.
void refuseFromExtents(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount, std::uint32_t step) {
    if (step == 0) {
        throw py::value_error("step must be at least 1, got 0");
    }
    if (Z < 1 || Y < 1 || X < 1) {
        throw py::value_error("field must not have an empty axis, got shape " + extentsText(Z, Y, X));
    }
    using Wide = unsigned __int128;
    const Wide z = static_cast<Wide>(Z), y = static_cast<Wide>(Y), x = static_cast<Wide>(X);
    const Wide sums = std::min(z * y * x, (z - 1) * (z - 1) + (y - 1) * (y - 1) + (x - 1) * (x - 1) + 1);
    if (static_cast<Wide>(rowCount) >= sums) {
        throw py::value_error("output asks for " + std::to_string(rowCount) + " rows, but a field of shape " +
                              extentsText(Z, Y, X) + " has at most " +
                              std::to_string(static_cast<std::uint64_t>(sums)) +
                              " distinct offset lengths; pass fewer rows");
    }
}

}  // namespace

void computeCorrelationFunctionBinding(InputArray<float> field, OutputArray<double> output, UnsignedArgument step,
                                       UnsignedArgument threadCount) {
    // Views in argument order; leaving this scope releases them in reverse.
    InputView<float> fieldView(field);
    OutputView<double> outputView(output, "output");

    if (fieldView.ndim() != 3) {
        throw py::value_error("field must be a 3-D array (z, y, x), got shape " + fieldView.shapeText());
    }
    if (outputView.ndim() != 2 || outputView.extent(1) != 2) {
        throw py::value_error("output must have shape (N, 2), got shape " + outputView.shapeText());
    }
    const auto rowCount = static_cast<std::uint64_t>(outputView.extent(0));
    refuseFromExtents(fieldView.extent(0), fieldView.extent(1), fieldView.extent(2), rowCount, step);

    outputView.prepare(static_cast<std::size_t>(2 * rowCount), {fieldView.memory()});
    // The computation refuses an N the field cannot offer (std::invalid_argument,
    // seen as ValueError) before it writes the table, so an exception leaves
    // the output untouched.
    computeCorrelationFunction(fieldView.data(), fieldView.extent(0), fieldView.extent(1), fieldView.extent(2),
                               outputView.data(), rowCount, step, threadCount);
    outputView.commit();
}

}  // namespace lithoscope
