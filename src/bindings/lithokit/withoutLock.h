// Runs a computation with the interpreter lock released, noticing a pending
// KeyboardInterrupt (or any signal handler's exception) on the calling thread.
#pragma once

#include "common/workControl.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace lithoscope {

// The interpreter's check for pending signals, from a thread that released
// the lock: takes it for the check only. The handler's exception stays set.
inline bool signalPendingWithoutLock() {
    pybind11::gil_scoped_acquire lock;
    return PyErr_CheckSignals() != 0;
}

// compute(stop) without the lock: it must not touch Python objects. Once a
// poll found a raised handler, that exception is raised here, whatever
// compute did after; other failures are rethrown with the lock held.
template <typename Compute>
void runWithoutLock(Compute&& compute) {
    StopSignal stop(&signalPendingWithoutLock);
    std::exception_ptr failure;
    {
        pybind11::gil_scoped_release release;
        try {
            std::forward<Compute>(compute)(stop);
        } catch (const Stopped&) {
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (stop.stopped()) {
        throw pybind11::error_already_set();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace lithoscope
