#include "bindings/lithoscope/meshTables.h"

#include "bindings/lithoscope/meshTableArrays.h"
#include "bindings/pythonSignals.h"

#include <Python.h>

namespace lithoscope {

namespace py = pybind11;

void pollTableSignals() {
    if (pythonSignalPending()) {
        throw py::error_already_set();
    }
}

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

// Rows, and entries of a long row, between two checks for a pending signal.
constexpr std::size_t pollMask = 1023;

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
            pollTableSignals();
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
                pollTableSignals();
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

template <typename T, typename ConvertEntry>
bool loadTable(MatrixLoad fromMatrix, py::handle source, bool convert, MeshTable<T>& table,
               ConvertEntry convertEntry) {
    switch (fromMatrix) {
        case MatrixLoad::loaded: return true;
        case MatrixLoad::refused: return false;
        case MatrixLoad::notInPlace: break;
    }
    return loadSequenceTable(source.ptr(), convert, table, convertEntry);
}

}  // namespace

bool loadFaceTable(py::handle source, bool convert, FaceTable& table) {
    return loadTable(loadFaceMatrix(source.ptr(), convert, table), source, convert, table, convertFaceEntry);
}

bool loadVertexTable(py::handle source, bool convert, VertexTable& table) {
    return loadTable(loadVertexMatrix(source.ptr(), convert, table), source, convert, table, convertVertexEntry);
}

}  // namespace lithoscope
