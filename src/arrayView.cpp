/*
 * Lends NumPy buffers to the computations as aligned, row-major pointers and carries results back.
 * Both views request the buffer once and test its strides and alignment at construction. InputView
 * then hands out the caller's memory or, on the first data(), a gathered copy. OutputView needs
 * its calls in order: prepare() picks between the array and a staging buffer, the computation
 * writes through data(), and commit() scatters what was staged. Gather and scatter share one walk
 * over the strides, so element i means the same position in both directions.
 */
#include "arrayView.h"

#include <Python.h>

#include <cstring>
#include <sstream>

namespace lithoscope {

namespace {

// Compares the strides with those of a packed array, from the last axis outwards: for 4-byte items
// of shape (4, 5) they must be 4 and then 20. The stride of an axis of extent 1 is never stepped
// along, so it may hold any value.
bool isRowMajor(const py::buffer_info& info) {
    if (info.size == 0) {
        return true;
    }
    py::ssize_t expected = info.itemsize;
    for (std::size_t axis = info.shape.size(); axis-- > 0;) {
        if (info.shape[axis] != 1 && info.strides[axis] != expected) {
            return false;
        }
        expected *= info.shape[axis];
    }
    return true;
}

bool isAligned(const void* pointer, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(pointer) % alignment == 0;
}

// Visits the byte offsets of elements 0 … count − 1 in row-major order.
template <typename Visit>
void forEachOffset(const py::buffer_info& info, std::size_t count, Visit visit) {
    const std::size_t dims = info.shape.size();
    std::vector<py::ssize_t> index(dims, 0);
    py::ssize_t offset = 0;
    for (std::size_t element = 0; element < count; ++element) {
        visit(element, offset);
        // Advances like an odometer. With shape (2, 3) and strides (12, 4), the offset after
        // element 2 is 8; the last axis wraps, taking off 4 * 2, and the first axis adds 12, where
        // element 3 lies.
        for (std::size_t axis = dims; axis-- > 0;) {
            if (++index[axis] < info.shape[axis]) {
                offset += info.strides[axis];
                break;
            }
            offset -= info.strides[axis] * (info.shape[axis] - 1);
            index[axis] = 0;
        }
    }
}

}  // namespace

MemoryRange memoryRange(const py::buffer_info& info) {
    if (info.size == 0) {
        return {};
    }
    // Strides may be negative or zero: the extremes are reached at index 0 or
    // at the last index of each axis.
    auto first = reinterpret_cast<std::uintptr_t>(info.ptr);
    // The range is half open, so it ends one item past the highest element: 8-byte items at
    // address 100 with shape (3,) and stride -8 give [84, 108).
    auto last = first + static_cast<std::uintptr_t>(info.itemsize);
    for (std::size_t axis = 0; axis < info.shape.size(); ++axis) {
        const py::ssize_t reach = info.strides[axis] * (info.shape[axis] - 1);
        if (reach < 0) {
            first -= static_cast<std::uintptr_t>(-reach);
        } else {
            last += static_cast<std::uintptr_t>(reach);
        }
    }
    return {first, last};
}

std::string shapeText(const std::vector<py::ssize_t>& shape) {
    std::ostringstream text;
    text << '(';
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        if (axis > 0) {
            text << ", ";
        }
        text << shape[axis];
    }
    if (shape.size() == 1) {
        text << ',';
    }
    text << ')';
    return text.str();
}

template <typename T>
InputView<T>::InputView(const InputArray<T>& array)
    : info_(array.array.request()), shape_(info_.shape),
      direct_(isRowMajor(info_) && isAligned(info_.ptr, alignof(T))),
      data_(direct_ ? static_cast<const T*>(info_.ptr) : nullptr) {}

template <typename T>
const T* InputView<T>::data() {
    // A null data_ alone does not mean that a copy is due, since an empty array that counts as
    // direct may have a null address of its own.
    if (data_ == nullptr && !direct_) {
        copy_.resize(static_cast<std::size_t>(info_.size));
        const char* base = static_cast<const char*>(info_.ptr);
        forEachOffset(info_, copy_.size(), [&](std::size_t element, py::ssize_t offset) {
            // Copies bytes rather than assigning a T, because the source address may not be
            // aligned for T.
            std::memcpy(&copy_[element], base + offset, sizeof(T));
        });
        data_ = copy_.data();
    }
    return data_;
}

template <typename T>
OutputView<T>::OutputView(const OutputArray<T>& array, const char* name)
    : info_(array.array.request()), shape_(info_.shape),
      contiguous_(isRowMajor(info_) && isAligned(info_.ptr, alignof(T))),
      data_(static_cast<T*>(info_.ptr)) {
    if (info_.readonly) {
        throw py::value_error(std::string(name) + " is read-only: pass a writable array to receive the results");
    }
}

template <typename T>
void OutputView<T>::prepare(std::size_t count, std::initializer_list<MemoryRange> inputs, Staging staging) {
    // Staging is used on request, for an array that cannot be written as a packed block, or when
    // its byte range meets an input's. Ranges are compared, not elements, so interleaved arrays
    // are staged even if they share no element.
    count_ = count;
    staged_ = staging == Staging::always || !contiguous_;
    const MemoryRange written = memoryRange(info_);
    for (const MemoryRange& input : inputs) {
        staged_ = staged_ || written.overlaps(input);
    }
    if (staged_) {
        // The buffer starts zeroed, so an element the computation skips is committed as zero. A
        // pointer taken from data() before this point would still lead to the array itself.
        staging_.assign(count, T());
        data_ = staging_.data();
    }
}

template <typename T>
void OutputView<T>::commit() {
    if (!staged_) {
        return;
    }
    char* base = static_cast<char*>(info_.ptr);
    forEachOffset(info_, count_, [&](std::size_t element, py::ssize_t offset) {
        std::memcpy(base + offset, &staging_[element], sizeof(T));
    });
}

bool viewNumericMatrix(py::handle source, NumericMatrixView& view) {
    // The type's name settles most objects without touching NumPy; an object
    // of that name exists only once NumPy is loaded. Exactly ndarray: the rows
    // and items of subclasses may behave differently.
    if (std::strcmp(Py_TYPE(source.ptr())->tp_name, "numpy.ndarray") != 0 ||
        Py_TYPE(source.ptr()) != py::detail::npy_api::get().PyArray_Type_) {
        return false;
    }
    auto array = py::reinterpret_borrow<py::array>(source);
    const py::dtype type = array.dtype();
    const char kind = type.kind();
    const char order = type.byteorder();
    const bool nativeOrder = order == '=' || order == '|';
    const bool numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    const int wanted = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    // Both flag bits have to be set, hence the comparison with the whole mask. The order '|'
    // passes as native because it marks types without a byte order, such as single bytes.
    if (array.ndim() != 2 || !numeric || !nativeOrder || (array.flags() & wanted) != wanted) {
        return false;
    }
    // The view is filled only after the last refusal. The buffer held in info keeps the memory
    // behind data alive for as long as the view exists.
    view.info = array.request();
    view.kind = kind;
    view.itemSize = static_cast<std::size_t>(type.itemsize());
    view.rows = static_cast<std::size_t>(view.info.shape[0]);
    view.columns = static_cast<std::size_t>(view.info.shape[1]);
    view.data = view.info.ptr;
    return true;
}

template class InputView<std::uint8_t>;
template class InputView<std::int32_t>;
template class InputView<float>;
template class OutputView<float>;
template class OutputView<double>;

}  // namespace lithoscope
