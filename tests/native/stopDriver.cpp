// An extension whose one function spins under runInterruptible, for the tests
// of pending signals stopping a team.
#include "bindings/pythonSignals.h"
#include "common/workControl.h"

#include <pybind11/pybind11.h>

#include <chrono>

// Blocks of 1 ms of busy work on the team for threadCount, polling between
// blocks; returns the blocks done. `forgetful` ends without throwIfStopped,
// as a careless computation might.
long spin(double seconds, unsigned threadCount, bool forgetful) {
    return lithoscope::runInterruptible([&](lithoscope::StopSignal& stop) {
        const long blocks = static_cast<long>(seconds * 1000);
        long done = 0;
#pragma omp parallel for num_threads(lithoscope::teamSizeFor(threadCount)) schedule(dynamic, 1) reduction(+ : done)
        for (long block = 0; block < blocks; ++block) {
            if (stop.stopRequested()) {
                continue;
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < until) {
            }
            ++done;
        }
        if (!forgetful) {
            stop.throwIfStopped();
        }
        return done;
    });
}

PYBIND11_MODULE(stopDriver, module) { module.def("spin", &spin); }
