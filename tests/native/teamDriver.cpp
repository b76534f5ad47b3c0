// Team sizes chosen by teamSizeFor, and the teams that really run them, for
// the tests of the teams, of forked children and of low memory limits.
#include "common/teamWork.h"
#include "common/workControl.h"

#include <atomic>
#include <thread>
#include <vector>

extern "C" int teamSize(unsigned requested) { return lithoscope::teamSizeFor(requested); }

// Distinct threads that ran a team asked for with teamSizeFor(requested).
extern "C" int teamThreads(unsigned requested) {
    std::atomic<int> members{0};
    lithoscope::runTeam(lithoscope::teamSizeFor(requested), [&](lithoscope::TeamMember&) { members.fetch_add(1); });
    return members.load();
}

// A team of up to `size` threads through `rounds` rounds, each a loop of
// `count` indices in pieces of `piece` (every index counted once), a loop
// without a barrier, then a barrier after which every member checks both
// loops' counts and that no member is still in the round before. A team
// started inside a member of a team of several runs on that member alone.
// Returns the members, plus ten thousand times the faults found.
extern "C" long checkTeam(int size, int rounds, long count, long piece) {
    std::vector<std::atomic<int>> first(static_cast<std::size_t>(count)), second(static_cast<std::size_t>(count));
    std::atomic<long> faults{0};
    std::atomic<int> members{0}, round{0}, arrived{0};
    lithoscope::runTeam(size, [&](lithoscope::TeamMember& member) {
        members.fetch_add(1);
        for (int r = 0; r < rounds; ++r) {
            member.forEach(count, piece, [&](std::int64_t i) { first[static_cast<std::size_t>(i)].fetch_add(1); });
            member.forEachNoWait(count, piece, [&](std::int64_t i) { second[static_cast<std::size_t>(i)].fetch_add(1); });
            if (round.load() != r) {
                faults.fetch_add(1);
            }
            arrived.fetch_add(1);
            member.barrier();
            for (long i = 0; i < count; ++i) {
                faults.fetch_add(first[static_cast<std::size_t>(i)].load() != r + 1 ||
                                 second[static_cast<std::size_t>(i)].load() != r + 1);
            }
            if (arrived.load() != member.size() * (r + 1)) {
                faults.fetch_add(1);
            }
            int inner = 0;
            lithoscope::runTeam(4, [&](lithoscope::TeamMember& nested) { inner += nested.size(); });
            faults.fetch_add(member.size() > 1 && inner != 1);
            member.barrier();
            if (member.index() == 0) {
                round.store(r + 1);
            }
            member.barrier();
        }
    });
    return members.load() + 10000 * faults.load();
}

// checkTeam from `callers` threads at once, each with its own team.
extern "C" long checkTeamsAtOnce(int callers, int size, int rounds, long count) {
    std::vector<long> results(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] { results[static_cast<std::size_t>(c)] = checkTeam(size, rounds, count, 1); });
    }
    long total = 0;
    for (int c = 0; c < callers; ++c) {
        threads[static_cast<std::size_t>(c)].join();
        total += results[static_cast<std::size_t>(c)];
    }
    return total;
}
