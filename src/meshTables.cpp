#include "meshTables.h"

#include "arrayView.h"
#include "pythonSignals.h"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace lithoscope {

namespace {

// A failed conversion is a refusal, and the error it set is dropped; an
// interruption or exhausted memory leaves the call as itself instead.
void passOnInterruption() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        throw py::error_already_set();
    }
}

bool refuse() {
    if (PyErr_Occurred() != nullptr) {
        passOnInterruption();
        PyErr_Clear();
    }
    return false;
}

// The conversions of long tables run no Python code of their own that would
// notice a pending signal, so they ask between blocks of work: every 1024
// rows, every 1024 entries of a long row, and every block of array elements
// (at most a few tens of milliseconds of conversion, usually far less).
void pollSignals() {
    if (pythonSignalPending()) {
        throw py::error_already_set();
    }
}

constexpr std::size_t pollMask = 1023;
constexpr std::size_t elementsPerPoll = 1 << 16;

// Lists, tuples, ranges, arrays…, but not text: the rule of pybind11's list conversion.
bool isRowSequence(PyObject* object) {
    return PySequence_Check(object) && !PyBytes_Check(object) && !PyUnicode_Check(object);
}

// Item index of a sequence, as PySequence_GetItem gives it (null with the
// error set past the end or when the sequence fails), with lists and tuples
// read directly. The reference is owned, because converting an entry may run
// Python code that changes the sequence.
py::object sequenceItem(PyObject* sequence, std::size_t index) {
    const auto position = static_cast<Py_ssize_t>(index);
    PyObject* item = nullptr;
    if (PyList_CheckExact(sequence) && position < PyList_GET_SIZE(sequence)) {
        item = PyList_GET_ITEM(sequence, position);
        Py_INCREF(item);
    } else if (PyTuple_CheckExact(sequence) && position < PyTuple_GET_SIZE(sequence)) {
        item = PyTuple_GET_ITEM(sequence, position);
        Py_INCREF(item);
    } else {
        item = PySequence_GetItem(sequence, position);
    }
    return py::reinterpret_steal<py::object>(item);
}

// pybind11's conversion of an unsigned 32-bit argument, step by step, with
// interruptions passed on where it would clear them.
bool loadIndex(PyObject* entry, bool convert, std::uint32_t& value) {
    if (PyFloat_Check(entry) || (!convert && !PyLong_Check(entry) && !PyIndex_Check(entry))) {
        return false;
    }
    const unsigned long number = PyLong_AsUnsignedLong(entry);
    const bool failed = number == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr;
    if (!failed && number <= 0xffffffffUL) {
        value = static_cast<std::uint32_t>(number);
        return true;
    }
    if (failed) {
        passOnInterruption();
        PyErr_Clear();
        if (convert && PyNumber_Check(entry)) {
            const auto integer = py::reinterpret_steal<py::object>(PyNumber_Long(entry));
            if (!integer) {
                return refuse();
            }
            return loadIndex(integer.ptr(), false, value);
        }
    }
    return false;
}

// pybind11's conversion of a double argument, likewise.
bool loadCoordinate(PyObject* entry, bool convert, double& value) {
    if (!convert && !PyFloat_Check(entry)) {
        return false;
    }
    const double number = PyFloat_AsDouble(entry);
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        passOnInterruption();
        PyErr_Clear();
        if (convert && PyNumber_Check(entry)) {
            const auto real = py::reinterpret_steal<py::object>(PyNumber_Float(entry));
            if (!real) {
                return refuse();
            }
            return loadCoordinate(real.ptr(), false, value);
        }
        return false;
    }
    value = number;
    return true;
}

// A face entry converts like an unsigned 32-bit argument. Plain ints, by far
// the most common entries, are range-checked directly with the same outcome.
bool convertFaceEntry(PyObject* entry, bool convert, std::uint32_t& value) {
    if (PyLong_CheckExact(entry)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(entry, &overflow);
        if (overflow != 0 || number < 0 || number > 0xffffffffLL) {
            return false;
        }
        value = static_cast<std::uint32_t>(number);
        return true;
    }
    return loadIndex(entry, convert, value);
}

bool convertVertexEntry(PyObject* entry, bool convert, double& value) {
    if (PyFloat_CheckExact(entry)) {
        value = PyFloat_AS_DOUBLE(entry);
        return true;
    }
    return loadCoordinate(entry, convert, value);
}

template <typename T, typename ConvertEntry>
bool loadSequenceTable(PyObject* source, bool convert, MeshTable<T>& table, ConvertEntry convertEntry) {
    if (!isRowSequence(source)) {
        return false;
    }
    table = MeshTable<T>();
    const Py_ssize_t rowCount = PySequence_Size(source);
    if (rowCount < 0) {
        return refuse();
    }
    table.rows = static_cast<std::size_t>(rowCount);
    if (table.rows > maxTableRows) {
        return true;
    }
    // A sequence of another type may report a length it cannot deliver, so
    // only lists and tuples get their storage up front.
    if (PyList_CheckExact(source) || PyTuple_CheckExact(source)) {
        table.entries.reserve(3 * table.rows);
    }
    for (std::size_t rowIndex = 0; rowIndex < table.rows; ++rowIndex) {
        if ((rowIndex & pollMask) == pollMask) {
            pollSignals();
        }
        const py::object row = sequenceItem(source, rowIndex);
        if (!row) {
            return refuse();
        }
        if (!isRowSequence(row.ptr())) {
            return false;
        }
        const Py_ssize_t rowLength = PySequence_Size(row.ptr());
        if (rowLength < 0) {
            return refuse();
        }
        const auto length = static_cast<std::size_t>(rowLength);
        if (length < 3 && table.shortRow == noRow) {
            table.shortRow = rowIndex;
            table.shortRowLength = length;
        }
        T kept[3] = {T(), T(), T()};
        for (std::size_t column = 0; column < length; ++column) {
            if ((column & pollMask) == pollMask) {
                pollSignals();
            }
            const py::object entry = sequenceItem(row.ptr(), column);
            if (!entry) {
                return refuse();
            }
            T value;
            if (!convertEntry(entry.ptr(), convert, value)) {
                return false;
            }
            if (column < 3) {
                kept[column] = value;
            }
        }
        table.entries.insert(table.entries.end(), kept, kept + 3);
    }
    return true;
}

// --- 2-D NumPy arrays read in place -------------------------------------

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
        pollSignals();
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

enum class MatrixLoad { loaded, refused, notInPlace };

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
    table.entries.resize(count);
    std::uint32_t* indices = table.entries.data();
    for (std::size_t start = 0; start < count; start += elementsPerPoll) {
        pollSignals();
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
    table.entries.assign(3 * table.rows, T());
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

template <typename T, typename EntryFromElement, typename ConvertEntry>
bool loadTable(py::handle source, bool convert, MeshTable<T>& table, bool refuseReal, ConvertEntry convertEntry) {
    switch (loadMatrixTable<T, EntryFromElement>(source.ptr(), convert, table, refuseReal)) {
        case MatrixLoad::loaded: return true;
        case MatrixLoad::refused: return false;
        case MatrixLoad::notInPlace: break;
    }
    return loadSequenceTable(source.ptr(), convert, table, convertEntry);
}

}  // namespace

bool loadFaceTable(py::handle source, bool convert, FaceTable& table) {
    return loadTable<std::uint32_t, FaceEntryFromElement>(source, convert, table, true, convertFaceEntry);
}

bool loadVertexTable(py::handle source, bool convert, VertexTable& table) {
    return loadTable<double, VertexEntryFromElement>(source, convert, table, false, convertVertexEntry);
}

// Results from this many rows on pause the cyclic garbage collector while
// they are built.
constexpr std::size_t pausedCollectorRows = 8192;

// Every row is a new tracked list, so a large result would trigger collection
// after collection, each one traversing the older objects of the process
// again (several times the cost of the result itself when a large list came
// in). Paused while the rows are created and resumed after, the collector
// meets them once, at its next collection. Without the gc module, or when it
// was off already, nothing changes.
class CollectorPause {
public:
    CollectorPause() {
        collector_ = py::reinterpret_steal<py::object>(PyImport_ImportModule("gc"));
        if (collector_) {
            const auto enabled =
                py::reinterpret_steal<py::object>(PyObject_CallMethod(collector_.ptr(), "isenabled", nullptr));
            paused_ = enabled.ptr() == Py_True &&
                      py::reinterpret_steal<py::object>(PyObject_CallMethod(collector_.ptr(), "disable", nullptr));
        }
        PyErr_Clear();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

    ~CollectorPause() {
        if (paused_) {
            // Resuming must not disturb an error that is leaving the call.
            const py::error_scope leaving;
            Py_XDECREF(PyObject_CallMethod(collector_.ptr(), "enable", nullptr));
            PyErr_Clear();
        }
    }

private:
    py::object collector_;
    bool paused_ = false;
};

CurvatureRowsBuilder::CurvatureRowsBuilder(std::size_t rowCount) {
    if (rowCount >= pausedCollectorRows) {
        pause_.reset(new CollectorPause());
    }
    list_ = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(rowCount)));
    if (!list_) {
        py::pybind11_fail("Could not allocate list object!");
    }
}

CurvatureRowsBuilder::~CurvatureRowsBuilder() = default;

bool CurvatureRowsBuilder::add(const double* rows, std::size_t endRow) noexcept {
    PyObject* result = list_.ptr();
    for (; built_ < endRow; ++built_) {
        if ((built_ & pollMask) == pollMask) {
            if (pythonSignalPending()) {
                failure_ = Failure::interrupted;
                return false;
            }
        }
        PyObject* row = PyList_New(3);
        if (row == nullptr) {
            failure_ = Failure::rowList;
            return false;
        }
        // Owned by the result from here on, so abandoning the result releases it.
        PyList_SET_ITEM(result, static_cast<Py_ssize_t>(built_), row);
        const double* entry = rows + 3 * built_;
        for (Py_ssize_t column = 0; column < 3; ++column) {
            PyObject* number = PyFloat_FromDouble(entry[column]);
            if (number == nullptr) {
                failure_ = Failure::number;
                return false;
            }
            PyList_SET_ITEM(row, column, number);
        }
    }
    return true;
}

CurvatureRows CurvatureRowsBuilder::finish() {
    switch (failure_) {
        case Failure::none: return CurvatureRows{std::move(list_)};
        case Failure::rowList: py::pybind11_fail("Could not allocate list object!");
        case Failure::number: list_ = py::object(); return CurvatureRows{};
        case Failure::interrupted: break;
    }
    throw py::error_already_set();
}

}  // namespace lithoscope
