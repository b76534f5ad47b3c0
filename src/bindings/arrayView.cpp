/*
 * Connects NumPy arrays to native code that wants plain pointers. InputView and OutputView test
 * the layout once, then work in the caller's memory where it is packed and aligned, and otherwise
 * through a private buffer filled by data() or emptied by commit(). Both copies walk the array in
 * runs along its last axis. For outputs the order is prepare(), data(), commit(), since prepare()
 * may change the pointer. Two further functions recognise arrays that can be read as stored and
 * fill a descriptor only on success.
 */
#include "bindings/arrayView.h"

#include "bindings/pythonSignals.h"
#include "common/workControl.h"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace lithoscope {

namespace {

// Walks from the last axis outwards with the stride a packed array would have: 8-byte items of
// shape (2, 3) need 8, then 24. Axes of extent 1 are skipped because no step is ever taken along
// them, and an empty array passes whatever its strides.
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

// Visits elements 0 … count − 1 in row-major order as runs along the last
// axis: visit(element, offset, length, stride) covers elements element …
// element + length − 1, the first at byte offset `offset`, `stride` bytes apart.
template <typename Visit>
void forEachRun(const py::buffer_info& info, std::size_t count, Visit visit) {
    const std::size_t dims = info.shape.size();
    // An array without axes has one element and no last axis to run along, so it is visited as a
    // run of length 1.
    if (dims == 0) {
        if (count > 0) {
            visit(std::size_t(0), py::ssize_t(0), std::size_t(1), py::ssize_t(0));
        }
        return;
    }
    // The walk advances by this length, so count must be 0 when the last axis has extent 0; a
    // count up to the array's size guarantees that.
    const auto rowLength = static_cast<std::size_t>(info.shape[dims - 1]);
    const py::ssize_t stride = info.strides[dims - 1];
    std::vector<py::ssize_t> index(dims - 1, 0);
    py::ssize_t offset = 0;
    for (std::size_t element = 0; element < count; element += rowLength) {
        // The last run is cut to what remains: shape (2, 3) with count 5 gives a run of 3 from
        // element 0 and a run of 2 from element 3.
        visit(element, offset, std::min(rowLength, count - element), stride);
        // Only the outer axes are counted here, as the visitor covers the last one. For shape (2,
        // 2, 3) and strides (48, 24, 8) the runs start at offsets 0, 24, 48 and 72; the step to 48
        // takes off 24 and adds 48.
        for (std::size_t axis = dims - 1; axis-- > 0;) {
            if (++index[axis] < info.shape[axis]) {
                offset += info.strides[axis];
                break;
            }
            offset -= info.strides[axis] * (info.shape[axis] - 1);
            index[axis] = 0;
        }
    }
}

// Between runs of a copy, a pending signal (Ctrl-C) ends it: gathering a large
// strided array takes seconds.
class CopyInterrupts {
public:
    // Runs are not split, so the check comes at the first run end at or past the threshold: with
    // runs of 40000 elements, after the second. Throwing error_already_set picks up the pending
    // Python error, so the copy has to run with the interpreter lock held.
    void afterRun(std::size_t length) {
        copied_ += length;
        if (copied_ >= checkEvery) {
            copied_ = 0;
            if (stop_.stopRequested()) {
                throw py::error_already_set();
            }
        }
    }

private:
    // Counted in elements, not bytes: 65536 of them between checks.
    static constexpr std::size_t checkEvery = 1 << 16;
    StopSignal stop_{&pythonSignalPending};
    std::size_t copied_ = 0;
};

}  // namespace

// Gives a half-open range. Three 8-byte items at address 100 with stride -8 reach down by 16,
// hence [84, 108). An empty array gives [0, 0), which overlaps nothing.
MemoryRange memoryRange(const py::buffer_info& info) {
    if (info.size == 0) {
        return {};
    }
    // Strides may be negative or zero: the extremes are reached at index 0 or
    // at the last index of each axis.
    auto first = reinterpret_cast<std::uintptr_t>(info.ptr);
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

// direct_ has to be declared before data_ in the class, because members are initialised in
// declaration order and data_ depends on it. A null data_ with direct_ false means the copy is
// still to be made.
template <typename T>
InputView<T>::InputView(const InputArray<T>& array)
    : info_(array.array.request()), shape_(info_.shape),
      direct_(isRowMajor(info_) && isAligned(info_.ptr, alignof(T))),
      data_(direct_ ? static_cast<const T*>(info_.ptr) : nullptr) {}

template <typename T>
const T* InputView<T>::data() {
    if (data_ == nullptr && !direct_) {
        const auto count = static_cast<std::size_t>(info_.size);
        copy_ = newArray<T>(count, "row-major copy of a strided or unaligned input array");
        const char* base = static_cast<const char*>(info_.ptr);
        CopyInterrupts interrupts;
        forEachRun(info_, count, [&](std::size_t element, py::ssize_t offset, std::size_t length,
                                            py::ssize_t stride) {
            for (std::size_t i = 0; i < length; ++i) {
                // The elements may lie at addresses unaligned for T, so their bytes are copied
                // instead of being read through a T pointer.
                std::memcpy(&copy_[element + i], base + offset + static_cast<py::ssize_t>(i) * stride, sizeof(T));
            }
            interrupts.afterRun(length);
        });
        // Set only once the gather is complete. If a signal ends it early, data_ stays null and a
        // later call starts over instead of returning a partly filled copy.
        data_ = copy_.get();
    }
    return data_;
}

template <typename T>
OutputView<T>::OutputView(const OutputArray<T>& array, const char* name)
    : info_(array.array.request()), shape_(info_.shape),
      contiguous_(isRowMajor(info_) && isAligned(info_.ptr, alignof(T))),
      data_(static_cast<T*>(info_.ptr)), name_(name) {
    // Checked at construction, before any computation is paid for. The view keeps the name pointer
    // itself for later messages, so the string must outlive the view, as a literal does.
    if (info_.readonly) {
        throw py::value_error(std::string(name) + " is read-only: pass a writable array to receive the results");
    }
}

template <typename T>
void OutputView<T>::prepare(std::size_t count, std::initializer_list<MemoryRange> inputs) {
    count_ = count;
    staged_ = !contiguous_;
    const MemoryRange written = memoryRange(info_);
    for (const MemoryRange& input : inputs) {
        // Overlap is judged by byte ranges, so two interleaved columns of one matrix count as
        // overlapping although they share no element. That costs a copy but never changes a
        // result.
        staged_ = staged_ || written.overlaps(input);
    }
    if (staged_) {
        staging_ = newArray<T>(count, std::string("staging copy of ") + name_);
        // From here data() leads to the staging buffer; a pointer taken earlier would still refer
        // to the array.
        data_ = staging_.get();
    }
}

template <typename T>
void OutputView<T>::commit() {
    if (!staged_ || count_ == 0) {
        return;
    }
    char* base = static_cast<char*>(info_.ptr);
    // A contiguous array is staged only because it overlaps an input. Its layout equals the
    // buffer's, so the bytes can be copied as one block without walking strides.
    if (contiguous_) {
        copyInParallel(base, staging_.get(), count_ * sizeof(T));
        return;
    }
    // Unlike the gather in data(), this scatter does not check for signals, so Ctrl-C cannot end
    // it with the array half written.
    forEachRun(info_, count_, [&](std::size_t element, py::ssize_t offset, std::size_t length, py::ssize_t stride) {
        for (std::size_t i = 0; i < length; ++i) {
            std::memcpy(base + offset + static_cast<py::ssize_t>(i) * stride, &staging_[element + i], sizeof(T));
        }
    });
}

bool viewStoredArray(py::handle source, std::size_t ndim, const char* kinds, StoredArrayView& view) {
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
    // strchr also finds the terminating zero of the string, so a kind of 0 would match any list
    // without the first test.
    const bool wantedKind = kind != 0 && std::strchr(kinds, kind) != nullptr;
    const int wanted = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (static_cast<std::size_t>(array.ndim()) != ndim || !wantedKind || !nativeOrder ||
        (array.flags() & wanted) != wanted) {
        return false;
    }
    // Nothing in view is assigned before the last refusal, which is what leaves it untouched on
    // false.
    view.info = array.request();
    view.kind = kind;
    view.itemSize = static_cast<std::size_t>(type.itemsize());
    return true;
}

bool viewStridedIntegers(py::handle source, StridedIntegerView& view) {
    if (!py::isinstance<py::array>(source)) {
        return false;
    }
    auto array = py::reinterpret_borrow<py::array>(source);
    const py::dtype type = array.dtype();
    const char kind = type.kind();
    const char order = type.byteorder();
    if ((kind != 'b' && kind != 'i' && kind != 'u') || (order != '=' && order != '|')) {
        return false;
    }
    view.info = array.request();
    view.kind = kind;
    view.itemSize = static_cast<std::size_t>(type.itemsize());
    // This is the address of the element at index 0 on every axis. With a negative stride it is
    // not the lowest address, so readers have to apply the signed byte strides from here.
    view.data = view.info.ptr;
    view.shape.assign(view.info.shape.begin(), view.info.shape.end());
    view.strides.assign(view.info.strides.begin(), view.info.strides.end());
    return true;
}

// The member templates are defined in this file and the header declares these instances extern, so
// a new element type needs a line in both places to link.
template class InputView<std::uint8_t>;
template class InputView<std::int32_t>;
template class InputView<std::int64_t>;
template class InputView<float>;
template class OutputView<float>;
template class InputView<double>;
template class OutputView<std::uint8_t>;
template class OutputView<std::uint64_t>;
template class OutputView<double>;

}  // namespace lithoscope
