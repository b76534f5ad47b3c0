#include "common/teamWork.h"

#include "common/workControl.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <ctime>
#include <memory>
#include <vector>

namespace lithoscope {

namespace teamDetail {

namespace {

long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex is a plain 32-bit word");
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

bool spun(const std::atomic<std::uint32_t>& value, std::uint32_t seen) {
    for (int round = 0; round < spinRounds; ++round) {
        if (value.load(std::memory_order_acquire) != seen) {
            return true;
        }
        relax();
    }
    return false;
}

}  // namespace

}  // namespace teamDetail

void WaitWord::waitWhile(std::uint32_t seen) {
    if (teamDetail::spun(value, seen)) {
        return;
    }
    // Counted before the value is read again, so that a waker that changed
    // the value either is seen here or sees this sleeper.
    sleepers.fetch_add(1);
    while (value.load() == seen) {
        teamDetail::futex(value, FUTEX_WAIT_PRIVATE, seen, nullptr);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void WaitWord::waitWhile(std::uint32_t seen, std::chrono::nanoseconds limit) {
    if (teamDetail::spun(value, seen)) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
    sleepers.fetch_add(1);
    if (value.load() == seen) {
        teamDetail::futex(value, FUTEX_WAIT_PRIVATE, seen, &timeout);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void WaitWord::wake(int count) {
    if (sleepers.load() > 0) {
        teamDetail::futex(value, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(count), nullptr);
    }
}

void WaitWord::announce() {
    value.fetch_add(1);
    wake(INT_MAX);
}

int TeamMember::nextLoop() {
    assert(loops_ < teamDetail::loopSlots && "more loops between two barriers than dispensers");
    return loops_++;
}

void TeamMember::barrier() {
    teamDetail::Shared& shared = *shared_;
    const int used = loops_;
    loops_ = 0;
    if (shared.size == 1) {
        for (int loop = 0; loop < used; ++loop) {
            shared.loops[loop].next.store(0, std::memory_order_relaxed);
        }
        return;
    }
    const std::uint32_t seen = shared.generation.value.load(std::memory_order_acquire);
    if (shared.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<std::uint32_t>(shared.size)) {
        // Every member has left the loops before the barrier.
        for (int loop = 0; loop < used; ++loop) {
            shared.loops[loop].next.store(0, std::memory_order_relaxed);
        }
        shared.arrived.store(0, std::memory_order_relaxed);
        shared.generation.value.fetch_add(1);
        shared.generation.wake(INT_MAX);
        return;
    }
    while (shared.generation.value.load(std::memory_order_acquire) == seen) {
        shared.generation.waitWhile(seen);
    }
}

namespace teamDetail {

namespace {

// Incremented in every forked child: a pool made before the fork has no
// threads there.
std::atomic<unsigned> forks{0};
const bool forkCounted = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;

// Whether this thread runs a team's body (pool threads always do).
thread_local bool inTeam = false;

class Pool {
public:
    Pool() : fork_(forks.load(std::memory_order_relaxed)) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    ~Pool() {
        if (!madeInThisProcess()) {
            return;
        }
        exiting_.store(true, std::memory_order_relaxed);
        start_.value.fetch_add(1);
        start_.wake(INT_MAX);
        for (const auto& worker : workers_) {
            pthread_join(worker->thread, nullptr);
        }
    }

    bool madeInThisProcess() const { return fork_ == forks.load(std::memory_order_relaxed); }

    // The team it can run now: the threads it has or starts, up to size − 1.
    int grow(int size) {
        while (static_cast<int>(workers_.size()) < size - 1 && startWorker()) {
        }
        return std::min(size, static_cast<int>(workers_.size()) + 1);
    }

    void run(int size, BodyCall call, void* body) {
        shared_.size = size;
        for (Dispenser& loop : shared_.loops) {
            loop.next.store(0, std::memory_order_relaxed);
        }
        shared_.arrived.store(0, std::memory_order_relaxed);
        job_ = Job{call, body};
        finished_.value.store(0, std::memory_order_relaxed);
        const std::uint32_t generation = start_.value.load(std::memory_order_relaxed) + 1;
        claims_.store(static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint64_t>(size) << 16,
                      std::memory_order_release);
        start_.value.store(generation);
        start_.wake(size - 1);
        TeamMember member(shared_, 0);
        call(body, member);
        const auto others = static_cast<std::uint32_t>(size - 1);
        for (std::uint32_t done; (done = finished_.value.load(std::memory_order_acquire)) != others;) {
            finished_.waitWhile(done);
        }
    }

private:
    struct Job {
        BodyCall call;
        void* body;
    };

    struct Worker {
        Pool* pool;
        pthread_t thread;
        // The last start it has answered.
        std::uint32_t seen;
    };

    bool startWorker() {
        auto worker = std::make_unique<Worker>(Worker{this, pthread_t{}, start_.value.load(std::memory_order_relaxed)});
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            return false;
        }
        pthread_attr_setstacksize(&attributes, workerStackBytes());
        // Signals go to the threads the caller made, never to a pool thread.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        const bool started = pthread_create(&worker->thread, &attributes, &Pool::workerMain, worker.get()) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attributes);
        if (started) {
            workers_.push_back(std::move(worker));
        }
        return started;
    }

    static void* workerMain(void* argument) {
        inTeam = true;
        auto& worker = *static_cast<Worker*>(argument);
        worker.pool->serve(worker.seen);
        return nullptr;
    }

    // Waits for starts and takes a member's place in each team that has one left.
    void serve(std::uint32_t seen) {
        for (;;) {
            std::uint32_t generation;
            while ((generation = start_.value.load(std::memory_order_acquire)) == seen) {
                start_.waitWhile(seen);
            }
            seen = generation;
            if (exiting_.load(std::memory_order_relaxed)) {
                return;
            }
            std::uint64_t claims = claims_.load(std::memory_order_acquire);
            int index = 0;
            while (claims >> 32 == generation && (claims & 0xffff) + 1 < (claims >> 16 & 0xffff)) {
                if (claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel)) {
                    index = static_cast<int>(claims & 0xffff) + 1;
                    break;
                }
            }
            if (index == 0) {
                continue;
            }
            const int size = static_cast<int>(claims >> 16 & 0xffff);
            TeamMember member(shared_, index);
            job_.call(job_.body, member);
            if (finished_.value.fetch_add(1) + 1 == static_cast<std::uint32_t>(size - 1)) {
                finished_.wake(1);
            }
        }
    }

    unsigned fork_;
    std::vector<std::unique_ptr<Worker>> workers_;
    Job job_{};
    // Kept for every team rather than made per team: the member that lets
    // the others go from a team's last barrier may still be waking them when
    // the team has returned.
    Shared shared_{0};
    // Generation of the team (32 bits), its size (16) and the members claimed (16).
    alignas(64) std::atomic<std::uint64_t> claims_{0};
    WaitWord start_;
    WaitWord finished_;
    std::atomic<bool> exiting_{false};
};

thread_local std::unique_ptr<Pool> pool;

}  // namespace

void runTeam(int size, BodyCall call, void* body) {
    (void)forkCounted;
    size = std::min(size, 0xffff);
    // A team of one touches no thread-local state: the first touch of it on a
    // thread allocates, which under a tight memory limit can end the process.
    if (size > 1 && !inTeam) {
        if (pool && !pool->madeInThisProcess()) {
            // Made before a fork: its threads are not in this process, and its
            // destructor would wait for them, so it is left unfreed.
            static_cast<void>(pool.release());
        }
        if (!pool) {
            pool = std::make_unique<Pool>();
        }
        size = pool->grow(size);
        if (size > 1) {
            inTeam = true;
            pool->run(size, call, body);
            inTeam = false;
            return;
        }
    }
    Shared shared(1);
    TeamMember member(shared, 0);
    call(body, member);
}

}  // namespace teamDetail

}  // namespace lithoscope
