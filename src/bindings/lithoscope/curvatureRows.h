// The result of computeCurvatures leaving for Python: a list of lists of
// floats, built while the computation is still running.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace lithoscope {

// The result: a list of lists of floats, or null with the error set when a
// float could not be created.
struct CurvatureRows {
    pybind11::object list;
};

class CollectorPause;

// Builds the result list a slice of rows at a time, as the computation
// finishes them (three doubles per row, row after row). The list and its
// first slices are made while the rest is still being computed.
class CurvatureRowsBuilder {
public:
    // Throws (RuntimeError) when the list cannot be allocated.
    explicit CurvatureRowsBuilder(std::size_t rowCount);
    ~CurvatureRowsBuilder();
    CurvatureRowsBuilder(const CurvatureRowsBuilder&) = delete;
    CurvatureRowsBuilder& operator=(const CurvatureRowsBuilder&) = delete;

    // Adds rows up to endRow; false, the reason kept, when a row or a float
    // cannot be created or a KeyboardInterrupt is pending. Never throws.
    bool add(const double* rows, std::size_t endRow) noexcept;
    bool failed() const { return failure_ != Failure::none; }
    // The finished list; after a failed add, the failure: RuntimeError for a
    // row list, a null list with the error set for a float, error_already_set
    // for an interruption.
    CurvatureRows finish();

private:
    enum class Failure { none, rowList, number, interrupted };

    pybind11::object list_;
    std::size_t built_ = 0;
    Failure failure_ = Failure::none;
    std::unique_ptr<CollectorPause> pause_;
};

}  // namespace lithoscope

namespace pybind11 {
namespace detail {

template <>
struct type_caster<lithoscope::CurvatureRows> {
    PYBIND11_TYPE_CASTER(lithoscope::CurvatureRows,
                         const_name("list[list[") + const_name("float") + const_name("]]"));

    static handle cast(const lithoscope::CurvatureRows& rows, return_value_policy, handle) {
        return rows.list.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
