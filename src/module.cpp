#include "bindings/lithoscope/correlationBinding.h"
#include "bindings/lithoscope/curvaturesBinding.h"
#include "bindings/lithoscope/porosityBinding.h"
#include "common/outOfMemory.h"

#include <utility>

namespace {

// The binding with the function's name added to the message of a
// std::bad_alloc (Python's MemoryError) that leaves it.
template <typename Result, typename... Args>
auto naming(const char* name, Result (*binding)(Args...)) {
    return [name, binding](Args... args) -> Result {
        return lithoscope::namingFailures(name, [&]() -> Result { return binding(std::forward<Args>(args)...); });
    };
}

}  // namespace

PYBIND11_MODULE(lithoscope, module) {
    module.def("computeCorrelationFunction",
               naming("computeCorrelationFunction", &lithoscope::computeCorrelationFunctionBinding),
               "computeCorrelationFunction");
    module.def("computeCurvatures", naming("computeCurvatures", &lithoscope::computeCurvaturesBinding),
               "computeCurvatures");
    module.def("porosityFieldBinary", naming("porosityFieldBinary", &lithoscope::porosityFieldBinaryBinding),
               "porosityFieldBinary");
}
