#include "workControl.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <climits>

namespace lithoscope {

namespace {

// Set once a region of more than one thread has been asked for; a child
// forked after that inherits a runtime whose threads it does not have.
std::atomic<bool> teamStarted{false};
std::atomic<bool> forkedAfterTeam{false};

void markForkedChild() {
    if (teamStarted.load(std::memory_order_relaxed)) {
        forkedAfterTeam.store(true, std::memory_order_relaxed);
    }
}

const bool forkHandlerInstalled = pthread_atfork(nullptr, nullptr, markForkedChild) == 0;

}  // namespace

int teamSizeFor(std::uint32_t requested) {
    (void)forkHandlerInstalled;
    if (forkedAfterTeam.load(std::memory_order_relaxed)) {
        return 1;
    }
    const int wanted = requested == 0 ? omp_get_max_threads() : static_cast<int>(std::min<std::uint32_t>(requested, INT_MAX));
    const int team = std::max(1, std::min(wanted, omp_get_num_procs()));
    if (team > 1) {
        teamStarted.store(true, std::memory_order_relaxed);
    }
    return team;
}

}  // namespace lithoscope
