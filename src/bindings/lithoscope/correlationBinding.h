#pragma once

#include "bindings/arrayView.h"

namespace lithoscope {

// step and threadCount: converted exactly as the binding library converts a
// std::uint32_t, but always rendered "int" in the signature, which releases
// of the library spell differently.
struct UnsignedArgument {
    std::uint32_t value = 0;

    operator std::uint32_t() const { return value; }
};

void computeCorrelationFunctionBinding(InputArray<float> field, OutputArray<double> output, UnsignedArgument step,
                                       UnsignedArgument threadCount);

}  // namespace lithoscope

namespace pybind11 {
namespace detail {

template <>
struct type_caster<lithoscope::UnsignedArgument> {
    PYBIND11_TYPE_CASTER(lithoscope::UnsignedArgument, const_name("int"));

    bool load(handle source, bool convert) {
        make_caster<std::uint32_t> number;
        if (!number.load(source, convert)) {
            return false;
        }
        value.value = cast_op<std::uint32_t>(number);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
