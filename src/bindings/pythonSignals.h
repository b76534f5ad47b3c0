// Lets a long computation notice a pending KeyboardInterrupt (or any signal
// handler's exception) while the interpreter lock stays held.
#pragma once

#include "common/workControl.h"

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace lithoscope {

// The interpreter's own check for pending signals; true when a handler raised,
// with that exception left set. Call only on the thread holding the lock.
bool pythonSignalPending();

// Runs compute(stop) with a StopSignal that polls for pending signals, and
// re-raises the handler's exception once a poll found one: when compute
// throws Stopped, and also when it returns or throws anything else after the
// poll, so that the exception is never left set behind a normal return.
// A signal that came after the last poll (a short call may never poll) raises
// too, before the caller commits a staged output: Python would raise it right
// after the return anyway, and an interrupted call leaves its output as it was.
template <typename Compute>
auto runInterruptible(Compute&& compute) -> decltype(compute(std::declval<StopSignal&>())) {
    using Result = decltype(compute(std::declval<StopSignal&>()));
    StopSignal stop(&pythonSignalPending);
    const auto finish = [&stop] {
        stop.throwIfStopped();
        if (pythonSignalPending()) {
            throw pybind11::error_already_set();
        }
    };
    try {
        if constexpr (std::is_void_v<Result>) {
            std::forward<Compute>(compute)(stop);
            finish();
        } else {
            Result result = std::forward<Compute>(compute)(stop);
            finish();
            return result;
        }
    } catch (const Stopped&) {
        throw pybind11::error_already_set();
    } catch (...) {
        if (stop.stopped()) {
            throw pybind11::error_already_set();
        }
        throw;
    }
}

}  // namespace lithoscope
