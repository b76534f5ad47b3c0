// What every computation needs from its surroundings while it runs: how many
// threads it may use, and whether the caller wants it to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>

namespace lithoscope {

// Threads for a team asked to run on `requested` threads (0: the OpenMP
// default, OMP_NUM_THREADS honoured), capped at the processors. Pass it to
// runTeam (common/teamWork.h).
// - It is 1 in a child forked after this process ran a team: fork copies none
//   of the team's threads, and such a child computes on its calling thread
//   alone (with the same results, which never depend on the team).
// - Under an address-space or data limit (RLIMIT_AS, RLIMIT_DATA) it is at
//   most what the limit leaves room for, one thread stack (OMP_STACKSIZE, else
//   the C library's default) per worker, half of the room kept for the
//   computation's tables. Ask again right before each team that allocates in
//   between.
int teamSizeFor(std::uint32_t requested);

// The stack a team thread gets: OMP_STACKSIZE (read at the process start, as
// libgomp reads it), else the C library's default.
std::size_t workerStackBytes();

// memcpy of a large block shared by a team of teamSizeFor(0) threads or
// fewer (about 2 MiB each): one thread moves a few GB/s, far from what the
// memory can take.
void copyInParallel(void* destination, const void* source, std::size_t bytes);

// Thrown out of a computation that stopped because its StopSignal said so.
// The reason (for a Python caller, the pending exception) is kept by whoever
// polled, not by the exception.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "computation stopped"; }
};

// Cooperative stop for long computations. Only the thread that created the
// signal (the caller's thread) ever runs the poll, at most once per interval;
// any thread may ask between blocks of work, and every thread sees the stop
// at its next question. Computations must not throw out of a parallel region:
// workers skip their remaining blocks, and the calling thread throws Stopped
// through throwIfStopped() once the region has ended.
class StopSignal {
public:
    using Poll = bool (*)();  // true: stop now

    explicit StopSignal(Poll poll = nullptr, std::chrono::milliseconds interval = std::chrono::milliseconds(50))
        : poll_(poll), interval_(interval), owner_(std::this_thread::get_id()),
          nextPoll_(std::chrono::steady_clock::now() + interval) {}
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Cheap when no poll is due; call it between blocks of ~1 ms of work or less.
    bool stopRequested() {
        if (stopped_.load(std::memory_order_relaxed)) {
            return true;
        }
        if (poll_ == nullptr || std::this_thread::get_id() != owner_) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < nextPoll_) {
            return false;
        }
        nextPoll_ = now + interval_;
        if (poll_()) {
            stopped_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // stopRequested() with the poll due now on the caller's thread: the last
    // question before a computation writes its results, so that a signal
    // since the last poll (a short call may have had none) leaves them
    // unwritten.
    bool stopRequestedNow() {
        if (std::this_thread::get_id() == owner_) {
            nextPoll_ = std::chrono::steady_clock::time_point::min();
        }
        return stopRequested();
    }

    // Whether a poll asked to stop; never polls.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    void throwIfStopped() const {
        if (stopped()) {
            throw Stopped();
        }
    }

private:
    Poll poll_;
    std::chrono::milliseconds interval_;
    std::thread::id owner_;
    std::chrono::steady_clock::time_point nextPoll_;
    std::atomic<bool> stopped_{false};
};

}  // namespace lithoscope
