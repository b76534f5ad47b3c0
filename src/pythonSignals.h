// Lets a long computation notice a pending KeyboardInterrupt (or any signal
// handler's exception) while the interpreter lock stays held.
#pragma once

#include "workControl.h"

#include <pybind11/pybind11.h>

#include <utility>

namespace lithoscope {

// The interpreter's own check for pending signals; true when a handler raised,
// with that exception left set. Call only on the thread holding the lock.
bool pythonSignalPending();

// Runs compute(stop) with a StopSignal that polls for pending signals; a
// computation that stopped for one re-raises the handler's exception.
template <typename Compute>
auto runInterruptible(Compute&& compute) -> decltype(compute(std::declval<StopSignal&>())) {
    StopSignal stop(&pythonSignalPending);
    try {
        return std::forward<Compute>(compute)(stop);
    } catch (const Stopped&) {
        throw pybind11::error_already_set();
    }
}

}  // namespace lithoscope
