#include "bindings/lithoscope/curvatureRows.h"

#include "bindings/pythonSignals.h"

#include <Python.h>

namespace lithoscope {

namespace py = pybind11;

namespace {

// Rows between two checks for a pending signal.
constexpr std::size_t pollMask = 1023;

}  // namespace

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
