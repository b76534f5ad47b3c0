// The boundary between Python buffers and the computations: every place where
// a NumPy array becomes a raw pointer and extents goes through this header.
#pragma once

#include "common/outOfMemory.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace lithoscope {

// Input arrays: any object NumPy can cast to the element type.
template <typename T>
struct InputArray {
    py::array_t<T, py::array::forcecast> array;
};

// An output array: only an ndarray of exactly the element type in native byte
// order, so that the results reach the caller's memory instead of a temporary.
template <typename T>
struct OutputArray {
    py::array_t<T, py::array::forcecast> array;
};

// How each array parameter reads in the signatures. The module spells it
// itself: releases of the binding library render array_t differently.
template <typename T>
struct ArrayTypeName;
template <>
struct ArrayTypeName<std::uint8_t> {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.uint8]");
};
template <>
struct ArrayTypeName<std::int32_t> {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.int32]");
};
template <>
struct ArrayTypeName<float> {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float32]");
};
template <>
struct ArrayTypeName<double> {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64]");
};
template <>
struct ArrayTypeName<std::int64_t> {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.int64]");
};
template <>
struct ArrayTypeName<std::uint64_t> {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.uint64]");
};

// The bytes [first, last) an array's elements can occupy, from its data
// address, extents and strides; empty for an array without elements.
struct MemoryRange {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;

    bool overlaps(const MemoryRange& other) const { return first < other.last && other.first < last; }
};

MemoryRange memoryRange(const py::buffer_info& info);

// "(4, 5)" or "(5,)", as NumPy prints shapes.
std::string shapeText(const std::vector<py::ssize_t>& shape);

// Read access to an input array through one buffer request. The pointer is
// C-contiguous and aligned: an array that is not is gathered into a private
// copy in row-major order, on the first call of data(), so that shapes can be
// checked before paying for the copy.
template <typename T>
class InputView {
public:
    explicit InputView(const InputArray<T>& array);
    InputView(const InputView&) = delete;
    InputView& operator=(const InputView&) = delete;

    const T* data();
    std::size_t ndim() const { return shape_.size(); }
    const std::vector<py::ssize_t>& shape() const { return shape_; }
    py::ssize_t extent(std::size_t axis) const { return shape_[axis]; }
    py::ssize_t size() const { return info_.size; }
    std::string shapeText() const { return lithoscope::shapeText(shape_); }
    // The caller's memory, whether or not data() reads a private copy of it.
    MemoryRange memory() const { return memoryRange(info_); }

private:
    py::buffer_info info_;
    std::vector<py::ssize_t> shape_;
    // Not zero-filled first: the gather writes every element, and may be
    // interrupted long before the end of a large one.
    std::unique_ptr<T[]> copy_;
    bool direct_;
    const T* data_;
};

// Write access to an output array through one buffer request. A read-only
// array is refused with ValueError naming the argument. data() is always
// C-contiguous and aligned: it is either the array's memory or a staging
// buffer that commit() scatters through the array's strides. Nothing reaches
// the array before commit() when staging, so a failed computation leaves it
// as it was.
template <typename T>
class OutputView {
public:
    OutputView(const OutputArray<T>& array, const char* name);
    OutputView(const OutputView&) = delete;
    OutputView& operator=(const OutputView&) = delete;

    T* data() { return data_; }
    std::size_t ndim() const { return shape_.size(); }
    const std::vector<py::ssize_t>& shape() const { return shape_; }
    py::ssize_t extent(std::size_t axis) const { return shape_[axis]; }
    py::ssize_t size() const { return info_.size; }
    std::string shapeText() const { return lithoscope::shapeText(shape_); }

    // Element positions to be written, 0 … count − 1 in row-major order, and
    // the memory of the inputs the computation reads. The output is computed
    // into a private buffer and copied in by commit() when the array is not
    // C-contiguous and aligned, or when its memory overlaps an input's (as
    // NumPy does for out=). Must be called before
    // data() is used, after every check that needs no data: it allocates the
    // staging buffer, uninitialised, so the computation must write every one
    // of the count elements before commit().
    void prepare(std::size_t count, std::initializer_list<MemoryRange> inputs);
    // Copies staged elements 0 … count − 1 into the array (no-op when direct),
    // a large contiguous copy on several threads.
    void commit();

private:
    py::buffer_info info_;
    std::vector<py::ssize_t> shape_;
    std::unique_ptr<T[]> staging_;
    std::size_t count_ = 0;
    bool contiguous_;
    bool staged_ = false;
    T* data_;
    const char* name_;  // the argument's, for messages
};

// An ndarray read where it lies, for readers that take its elements as they
// are stored, of several types: its buffer, dtype kind ('b', 'i', 'u', 'f',
// …) and item size.
struct StoredArrayView {
    py::buffer_info info;
    char kind = 0;
    std::size_t itemSize = 0;
};

// Fills view and returns true when source is an ndarray (not a subclass) of
// ndim axes whose dtype kind is one of `kinds`, in native byte order,
// C-contiguous and aligned; false (view untouched) for anything else. NumPy is
// not imported for this: an object cannot be an ndarray before NumPy is loaded.
bool viewStoredArray(py::handle source, std::size_t ndim, const char* kinds, StoredArrayView& view);

// A 2-D or 3-D NumPy array of integers or bools read in place through one
// buffer request, whatever its strides, alignment or memory order.
struct StridedIntegerView {
    py::buffer_info info;
    char kind = 0;  // 'b' (bool), 'i' or 'u'
    std::size_t itemSize = 0;
    const void* data = nullptr;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;  // bytes, any sign
};

// Fills view and returns true when source is an ndarray (or subclass) of
// integers or bools in native byte order; false (view untouched) otherwise.
bool viewStridedIntegers(py::handle source, StridedIntegerView& view);

extern template class InputView<std::uint8_t>;
extern template class InputView<std::int32_t>;
extern template class InputView<std::int64_t>;
extern template class InputView<float>;
extern template class OutputView<float>;
extern template class InputView<double>;
extern template class OutputView<std::uint8_t>;
extern template class OutputView<std::uint64_t>;
extern template class OutputView<double>;

}  // namespace lithoscope

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<lithoscope::InputArray<T>> {
    using ArrayType = array_t<T, array::forcecast>;
    PYBIND11_TYPE_CASTER(lithoscope::InputArray<T>, lithoscope::ArrayTypeName<T>::name);

    // As pybind11 loads array_t, except that an interrupt or exhausted memory
    // during NumPy's conversion propagates instead of becoming a mismatch.
    bool load(handle source, bool convert) {
        if (!convert && !ArrayType::check_(source)) {
            return false;
        }
        PyObject* converted = npy_api::get().PyArray_FromAny_(
            source.ptr(), dtype::of<T>().release().ptr(), 0, 0,
            npy_api::NPY_ARRAY_ENSUREARRAY_ | array::forcecast, nullptr);
        if (converted == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
                throw error_already_set();
            }
            PyErr_Clear();
            return false;
        }
        value.array = reinterpret_steal<ArrayType>(converted);
        return true;
    }
};

template <typename T>
struct type_caster<lithoscope::OutputArray<T>> {
    using ArrayType = array_t<T, array::forcecast>;
    PYBIND11_TYPE_CASTER(lithoscope::OutputArray<T>, lithoscope::ArrayTypeName<T>::name);

    bool load(handle source, bool) {
        // check_ demands an ndarray whose dtype is equivalent to T, which
        // excludes other element types and a swapped byte order.
        if (!ArrayType::check_(source)) {
            return false;
        }
        // A subclass instance becomes a base-class view of the same memory.
        value.array = ArrayType::ensure(source);
        return static_cast<bool>(value.array);
    }
};

}  // namespace detail
}  // namespace pybind11
