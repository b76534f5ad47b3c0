#include "bindings/lithoscope/correlationBinding.h"

#include "bindings/pythonSignals.h"
#include "correlationFunction.h"

#include <string>

namespace lithoscope {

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
    // Everything the extents alone can refuse (std::invalid_argument, seen as
    // ValueError) is refused before the field is gathered or the output staged.
    checkCorrelationArguments(fieldView.extent(0), fieldView.extent(1), fieldView.extent(2), rowCount, step);
    outputView.prepare(static_cast<std::size_t>(2 * rowCount), {fieldView.memory()});
    runInterruptible([&](StopSignal& stop) {
        computeCorrelationFunction(fieldView.data(), fieldView.extent(0), fieldView.extent(1), fieldView.extent(2),
                                   outputView.data(), rowCount, step, threadCount, stop);
    });
    outputView.commit();
}

}  // namespace lithoscope
