/*
 * Runs pending Python signal handlers and reports whether one raised.
 */
#include "bindings/pythonSignals.h"

#include <Python.h>

namespace lithoscope {

bool pythonSignalPending() {
    return PyErr_CheckSignals() != 0;
}

}  // namespace lithoscope
