#include "bindings/lithoscope/meshTableArrays.h"

#include "bindings/arrayView.h"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace lithoscope {

namespace py = pybind11;

namespace {

// Array elements converted between two checks for a pending signal.
constexpr std::size_t elementsPerPoll = 1 << 16;

// A 2-D array of booleans, integers or floating values read in place.
struct NumericMatrixView {
    py::buffer_info info;
    char kind = 0;
    std::size_t itemSize = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
    const void* data = nullptr;
};

// Fills view and returns true for an array the mesh tables can read in place
// (see viewStoredArray); false (view untouched) for anything else.
bool viewNumericMatrix(py::handle source, NumericMatrixView& view) {
    StoredArrayView stored;
    if (!viewStoredArray(source, 2, "biuf", stored)) {
        return false;
    }
    view.info = std::move(stored.info);
    view.kind = stored.kind;
    view.itemSize = stored.itemSize;
    view.rows = static_cast<std::size_t>(view.info.shape[0]);
    view.columns = static_cast<std::size_t>(view.info.shape[1]);
    view.data = view.info.ptr;
    return true;
}

// Element types of a NumericMatrixView that are read in place.
enum class Element { boolean, int8, int16, int32, int64, uint8, uint16, uint32, uint64, half, single, real, extended };

// False for element types left to the sequence path.
bool elementOf(const NumericMatrixView& view, Element& element) {
    const std::size_t size = view.itemSize;
    const char format = view.info.format.empty() ? '\0' : view.info.format.back();
    switch (view.kind) {
        case 'b':
            element = Element::boolean;
            return size == 1;
        case 'i':
        case 'u': {
            const bool isSigned = view.kind == 'i';
            switch (size) {
                case 1: element = isSigned ? Element::int8 : Element::uint8; return true;
                case 2: element = isSigned ? Element::int16 : Element::uint16; return true;
                case 4: element = isSigned ? Element::int32 : Element::uint32; return true;
                case 8: element = isSigned ? Element::int64 : Element::uint64; return true;
                default: return false;
            }
        }
        case 'f':
            // numpy.longdouble reports the format 'g' even where it is as wide as a double.
            if (format == 'g') {
                element = Element::extended;
                return size == sizeof(long double);
            }
            if (size == 2) {
                element = Element::half;
            } else if (size == 4) {
                element = Element::single;
            } else if (size == 8) {
                element = Element::real;
            } else {
                return false;
            }
            return true;
        default:
            return false;
    }
}

// IEEE binary16 to double; every half value is exact as a double.
double halfToDouble(std::uint16_t bits) {
    const double sign = (bits & 0x8000u) != 0 ? -1.0 : 1.0;
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    if (exponent == 0x1f) {
        return fraction == 0 ? sign * HUGE_VAL : std::nan("");
    }
    if (exponent == 0) {
        return sign * std::ldexp(fraction, -24);
    }
    return sign * std::ldexp(fraction + 1024, exponent - 25);
}

// Element type tags whose stored bytes are not the C++ value itself.
struct BooleanByte {};
struct HalfBits {};

// Calls visit(number) for every element, row after row, with the value the
// element's NumPy scalar would convert from: integers as they are, booleans
// as 0 or 1, floating values as long double (which holds every one exactly).
// Returns false as soon as visit does.
template <typename Stored, typename Visit>
bool visitStored(const NumericMatrixView& view, Visit& visit) {
    const std::size_t count = view.rows * view.columns;
    for (std::size_t start = 0; start < count; start += elementsPerPoll) {
        pollTableSignals();
        const std::size_t end = std::min(count, start + elementsPerPoll);
        if constexpr (std::is_same<Stored, BooleanByte>::value) {
            const auto* data = static_cast<const std::uint8_t*>(view.data);
            for (std::size_t index = start; index < end; ++index) {
                if (!visit(static_cast<long long>(data[index] != 0))) {
                    return false;
                }
            }
        } else if constexpr (std::is_same<Stored, HalfBits>::value) {
            const auto* data = static_cast<const std::uint16_t*>(view.data);
            for (std::size_t index = start; index < end; ++index) {
                if (!visit(static_cast<long double>(halfToDouble(data[index])))) {
                    return false;
                }
            }
        } else {
            using Number = std::conditional_t<std::is_floating_point<Stored>::value, long double,
                                              std::conditional_t<std::is_signed<Stored>::value, long long,
                                                                 unsigned long long>>;
            const auto* data = static_cast<const Stored*>(view.data);
            for (std::size_t index = start; index < end; ++index) {
                if (!visit(static_cast<Number>(data[index]))) {
                    return false;
                }
            }
        }
    }
    return true;
}

template <typename Visit>
bool visitElements(const NumericMatrixView& view, Element element, Visit visit) {
    switch (element) {
        case Element::boolean: return visitStored<BooleanByte>(view, visit);
        case Element::int8: return visitStored<std::int8_t>(view, visit);
        case Element::int16: return visitStored<std::int16_t>(view, visit);
        case Element::int32: return visitStored<std::int32_t>(view, visit);
        case Element::int64: return visitStored<std::int64_t>(view, visit);
        case Element::uint8: return visitStored<std::uint8_t>(view, visit);
        case Element::uint16: return visitStored<std::uint16_t>(view, visit);
        case Element::uint32: return visitStored<std::uint32_t>(view, visit);
        case Element::uint64: return visitStored<std::uint64_t>(view, visit);
        case Element::half: return visitStored<HalfBits>(view, visit);
        case Element::single: return visitStored<float>(view, visit);
        case Element::real: return visitStored<double>(view, visit);
        case Element::extended: return visitStored<long double>(view, visit);
    }
    return false;
}

// Element by element, as the NumPy scalars of the sequence path convert:
// integers must lie in [0, 2^32); floating scalars other than double go
// through int(), truncating toward zero, and must then lie in that range
// (NaN and infinities fail); double scalars are floats and always fail.
struct FaceEntryFromElement {
    std::uint32_t& value;
    bool operator()(long long number) const {
        if (number < 0 || number > 0xffffffffLL) {
            return false;
        }
        value = static_cast<std::uint32_t>(number);
        return true;
    }
    bool operator()(unsigned long long number) const {
        if (number > 0xffffffffULL) {
            return false;
        }
        value = static_cast<std::uint32_t>(number);
        return true;
    }
    bool operator()(long double number) const {
        if (!(number > -1.0L && number < 4294967296.0L)) {
            return false;
        }
        value = static_cast<std::uint32_t>(number);
        return true;
    }
};

struct VertexEntryFromElement {
    double& value;
    template <typename Number>
    bool operator()(Number number) const {
        value = static_cast<double>(number);
        return true;
    }
};

template <typename Stored>
bool isIndex(Stored number) {
    if constexpr (std::is_signed<Stored>::value) {
        return number >= 0 && static_cast<std::uint64_t>(number) <= 0xffffffffULL;
    } else {
        return static_cast<std::uint64_t>(number) <= 0xffffffffULL;
    }
}

// Three columns of integers, the usual faces array, in one pass without a
// branch per element: the same outcome as the element-by-element reading.
template <typename Stored>
MatrixLoad narrowIndices(const void* source, std::size_t count, FaceTable& table) {
    const auto* data = static_cast<const Stored*>(source);
    allocating("faces table", 4.0 * static_cast<double>(count), [&] { table.entries.resize(count); });
    std::uint32_t* indices = table.entries.data();
    for (std::size_t start = 0; start < count; start += elementsPerPoll) {
        pollTableSignals();
        const std::size_t end = std::min(count, start + elementsPerPoll);
        bool inRange = true;
        for (std::size_t index = start; index < end; ++index) {
            inRange &= isIndex(data[index]);
            indices[index] = static_cast<std::uint32_t>(data[index]);
        }
        if (!inRange) {
            return MatrixLoad::refused;
        }
    }
    return MatrixLoad::loaded;
}

// Three columns that need no conversion at all are read where they lie;
// three columns of common integer types are narrowed in one tight pass.
template <typename T>
bool loadThreeColumns(NumericMatrixView& view, Element element, MeshTable<T>& table, MatrixLoad& outcome) {
    const bool sameType = std::is_same<T, double>::value ? element == Element::real : element == Element::uint32;
    if (sameType) {
        table.inPlace = std::move(view.info);
        outcome = MatrixLoad::loaded;
        return true;
    }
    if constexpr (std::is_same<T, std::uint32_t>::value) {
        const std::size_t count = 3 * view.rows;
        switch (element) {
            case Element::int64: outcome = narrowIndices<std::int64_t>(view.data, count, table); return true;
            case Element::int32: outcome = narrowIndices<std::int32_t>(view.data, count, table); return true;
            case Element::uint64: outcome = narrowIndices<std::uint64_t>(view.data, count, table); return true;
            default: break;
        }
    }
    return false;
}

// The table from an array read in place, or notInPlace for arrays that the
// sequence path must handle: ndarray subclasses, other layouts and element
// types.
template <typename T, typename EntryFromElement>
MatrixLoad loadMatrixTable(PyObject* source, bool convert, MeshTable<T>& table, bool refuseReal) {
    NumericMatrixView view;
    // The conversions of NumPy scalars differ without conversion allowed.
    if (!convert || !viewNumericMatrix(source, view)) {
        return MatrixLoad::notInPlace;
    }
    Element element;
    if (!elementOf(view, element)) {
        return MatrixLoad::notInPlace;
    }
    table = MeshTable<T>();
    table.rows = view.rows;
    if (table.rows > maxTableRows) {
        return MatrixLoad::loaded;
    }
    const std::size_t count = view.rows * view.columns;
    if (refuseReal && element == Element::real && count > 0) {
        return MatrixLoad::refused;
    }
    if (view.columns < 3 && view.rows > 0) {
        table.shortRow = 0;
        table.shortRowLength = view.columns;
    }
    MatrixLoad outcome;
    if (view.columns == 3 && loadThreeColumns(view, element, table, outcome)) {
        return outcome;
    }
    allocating("mesh table", 3.0 * sizeof(T) * static_cast<double>(table.rows),
               [&] { table.entries.assign(3 * table.rows, T()); });
    T* kept = table.entries.data();
    const std::size_t columns = view.columns;
    std::size_t column = 0;
    std::size_t row = 0;
    T value;
    const bool accepted = visitElements(view, element, [&](auto number) {
        if (!EntryFromElement{value}(number)) {
            return false;
        }
        if (column < 3) {
            kept[3 * row + column] = value;
        }
        if (++column == columns) {
            column = 0;
            ++row;
        }
        return true;
    });
    return accepted ? MatrixLoad::loaded : MatrixLoad::refused;
}

}  // namespace

MatrixLoad loadFaceMatrix(PyObject* source, bool convert, FaceTable& table) {
    return loadMatrixTable<std::uint32_t, FaceEntryFromElement>(source, convert, table, true);
}

MatrixLoad loadVertexMatrix(PyObject* source, bool convert, VertexTable& table) {
    return loadMatrixTable<double, VertexEntryFromElement>(source, convert, table, false);
}

}  // namespace lithoscope
