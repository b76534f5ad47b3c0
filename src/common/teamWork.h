// The teams every parallel computation runs on.
//
// A team is the calling thread and threads of a pool that belongs to it
// (started on its first team, grown for a larger one, kept for its later
// calls, ended with it). Work is handed out in pieces to whichever member asks next, and a
// member with nothing left to do waits only briefly before it sleeps:
// another process's thread on the machine then finds an idle core, or the
// kernel moves a member that waits behind one there. (libgomp's threads,
// unless OMP_WAIT_POLICY=passive, spin for milliseconds in its barriers and
// between regions, so that a member delayed behind another process waits for
// the scheduler's next tick.)
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lithoscope {

// A 32-bit word threads wait on for a change: a short spin, then the kernel
// (futex). Whoever changes value (with a sequentially consistent operation)
// and calls wake() wakes the sleepers.
struct alignas(64) WaitWord {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint32_t> sleepers{0};

    // Returns once value differs from `seen` (or, rarely, spuriously).
    void waitWhile(std::uint32_t seen);
    // The same, or after about `limit` at most.
    void waitWhile(std::uint32_t seen, std::chrono::nanoseconds limit);
    // Wakes up to `count` sleepers, if any.
    void wake(int count);
    // Changes value and wakes every sleeper.
    void announce();
};

namespace teamDetail {

// Rounds of relax() a waiting thread spins, about 20 µs on a current core:
// long enough for the members of one pass to meet at its end, short enough
// that a core whose thread waits for a late member is soon idle.
constexpr int spinRounds = 1000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace teamDetail

// Returns once done() holds, for a result that another member is computing:
// it spins. A member that waits for the step before its own in a chain is let
// go within microseconds, and a wake-up per link (or a core given away to
// another process for its time slice) would add up along the chain.
template <typename Done>
void waitUntil(Done&& done) {
    while (!done()) {
        teamDetail::relax();
    }
}

namespace teamDetail {

// Loops between two barriers, each with its own dispenser of pieces.
constexpr int loopSlots = 16;

struct alignas(64) Dispenser {
    std::atomic<std::int64_t> next{0};
};

struct Shared {
    explicit Shared(int members) : size(members) {}
    int size;
    Dispenser loops[loopSlots];
    alignas(64) std::atomic<std::uint32_t> arrived{0};
    WaitWord generation;
};

}  // namespace teamDetail

// One thread's view of the team it is in, inside runTeam's body.
class TeamMember {
public:
    TeamMember(teamDetail::Shared& shared, int index) : shared_(&shared), index_(index) {}

    // 0 on the calling thread, then 1 … size() − 1.
    int index() const { return index_; }
    int size() const { return shared_->size; }

    // work(i) for every i in [0, count), `piece` consecutive indices at a time
    // to whichever member asks next, then a barrier. Every member of the team
    // must reach the same loops and barriers in the same order.
    template <typename Work>
    void forEach(std::int64_t count, std::int64_t piece, Work&& work) {
        forEachNoWait(count, piece, work);
        barrier();
    }

    // forEach without the barrier: the member goes on as soon as no piece is
    // left, while others may still work on theirs.
    template <typename Work>
    void forEachNoWait(std::int64_t count, std::int64_t piece, Work&& work) {
        std::atomic<std::int64_t>& next = shared_->loops[nextLoop()].next;
        piece = std::max<std::int64_t>(1, piece);
        for (;;) {
            const std::int64_t first = next.fetch_add(piece, std::memory_order_relaxed);
            if (first >= count) {
                return;
            }
            const std::int64_t end = std::min(count, first + piece);
            for (std::int64_t i = first; i < end; ++i) {
                work(i);
            }
        }
    }

    // Returns once every member has reached it; what any member wrote before
    // it is visible to every member after it.
    void barrier();

private:
    int nextLoop();

    teamDetail::Shared* shared_;
    int index_;
    int loops_ = 0;
};

// Runs body(member) on a team of up to `size` threads and returns when every
// member has returned. The team is smaller when the pool cannot start a thread
// (a team of 1 runs body on the calling thread alone), and 1 inside the body
// of a team of more than one. body must not throw.
template <typename Body>
void runTeam(int size, Body&& body);

// work(i) for every i in [0, count) on a team of up to `size` threads, in
// pieces of `piece` indices; no more members than pieces.
template <typename Work>
void parallelFor(int size, std::int64_t count, std::int64_t piece, Work&& work) {
    piece = std::max<std::int64_t>(1, piece);
    const std::int64_t pieces = std::max<std::int64_t>(1, (count + piece - 1) / piece);
    runTeam(static_cast<int>(std::min<std::int64_t>(size, pieces)),
            [&](TeamMember& member) { member.forEachNoWait(count, piece, work); });
}

namespace teamDetail {

using BodyCall = void (*)(void* body, TeamMember& member);
void runTeam(int size, BodyCall call, void* body);

}  // namespace teamDetail

template <typename Body>
void runTeam(int size, Body&& body) {
    using Plain = std::remove_reference_t<Body>;
    teamDetail::runTeam(size, [](void* b, TeamMember& member) { (*static_cast<Plain*>(b))(member); },
                        const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace lithoscope
