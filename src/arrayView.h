// The boundary between Python buffers and the computations: every place where
// a NumPy array becomes a raw pointer and extents goes through this header.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace lithoscope {

// Input arrays: any object NumPy can cast to the element type.
template <typename T>
using InputArray = py::array_t<T, py::array::forcecast>;

// An output array: only an ndarray of exactly the element type in native byte
// order, so that the results reach the caller's memory instead of a temporary.
template <typename T>
struct OutputArray {
    py::array_t<T, py::array::forcecast> array;
};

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

private:
    py::buffer_info info_;
    std::vector<py::ssize_t> shape_;
    std::vector<T> copy_;
    bool direct_;
    const T* data_;
};

// Write access to an output array through one buffer request. A read-only
// array is refused with ValueError naming the argument. data() is always
// C-contiguous and aligned: for an array that is not, it is a staging buffer
// that commit() scatters through the array's strides. Nothing reaches the
// array before commit() when staging, so a failed computation leaves it as it was.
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

    // Element positions to be written, 0 … count − 1 in row-major order.
    // Must be called before data() is used; allocates the staging buffer.
    void prepare(std::size_t count);
    // Copies staged elements 0 … count − 1 into the array (no-op when direct).
    void commit();

private:
    py::buffer_info info_;
    std::vector<py::ssize_t> shape_;
    std::vector<T> staging_;
    std::size_t count_ = 0;
    bool direct_;
    T* data_;
};

// A 2-D NumPy array read in place, for the mesh tables: element type by kind
// ('i', 'u', 'f', 'b') and item size, C-contiguous, aligned, native order.
struct NumericMatrixView {
    py::buffer_info info;
    char kind = 0;
    std::size_t itemSize = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
    const void* data = nullptr;
};

// Fills view and returns true when source is an ndarray (not a subclass) the
// mesh tables can read in place; false (view untouched) for anything else.
// NumPy is not imported for this: an object cannot be an ndarray before NumPy
// is loaded.
bool viewNumericMatrix(py::handle source, NumericMatrixView& view);

extern template class InputView<std::uint8_t>;
extern template class InputView<std::int32_t>;
extern template class InputView<float>;
extern template class OutputView<float>;
extern template class OutputView<double>;

}  // namespace lithoscope

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<lithoscope::OutputArray<T>> {
    using ArrayType = array_t<T, array::forcecast>;
    PYBIND11_TYPE_CASTER(lithoscope::OutputArray<T>, handle_type_name<ArrayType>::name);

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
