#include "common/workControl.h"

#include "common/teamWork.h"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A stack size as libgomp reads OMP_STACKSIZE: a decimal number, optionally
// followed by B, K, M or G (K when absent), blanks allowed around both.
bool parseStackSize(const char* text, std::size_t& bytes) {
    if (text == nullptr) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    if (*text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    int shift = 10;
    if (*end != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
        case 'b': shift = 0; break;
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        default: return false;
        }
        ++end;
        while (std::isspace(static_cast<unsigned char>(*end))) {
            ++end;
        }
        if (*end != '\0') {
            return false;
        }
    }
    if (((value << shift) >> shift) != value) {
        return false;
    }
    bytes = static_cast<std::size_t>(value) << shift;
    return true;
}

// The stack a team thread is started with: what OMP_STACKSIZE asks for,
// else the C library's default.
std::size_t stackOfWorkers() {
    std::size_t stack = 0;
    if (!(parseStackSize(std::getenv("OMP_STACKSIZE"), stack) || parseStackSize(std::getenv("GOMP_STACKSIZE"), stack)) ||
        stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
        // A size that cannot be used keeps the default.
        pthread_attr_t defaults;
        stack = 8u << 20;
        if (pthread_getattr_default_np(&defaults) == 0) {
            pthread_attr_getstacksize(&defaults, &stack);
            pthread_attr_destroy(&defaults);
        }
    }
    return stack;
}

// Read with the environment of the process start.
const std::size_t workerStack = stackOfWorkers();
// Address space one worker takes: its stack and one guard page.
const std::size_t workerBytes = [] {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (workerStack + page - 1) / page * page + page;
}();

// Workers the address-space and data limits leave room for, keeping half of
// the room for the computation's own tables; INT_MAX without such limits.
// Stacks up to the limit would leave the tables no room, and a thread beyond
// it would not start (a team smaller than its caller planned for).
int workersThatFit() {
    rlimit space{}, data{};
    const bool spaceLimited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    const bool dataLimited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!spaceLimited && !dataLimited) {
        return INT_MAX;
    }
    // Pages of the whole address space and of the data and stack mappings.
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, library = 0, writable = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    const int fields = std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text,
                                   &library, &writable);
    std::fclose(statm);
    if (fields != 6) {
        return 0;
    }
    const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    unsigned long long room = ULLONG_MAX;
    if (spaceLimited) {
        room = std::min(room, space.rlim_cur > size * page ? space.rlim_cur - size * page : 0);
    }
    if (dataLimited) {
        room = std::min(room, data.rlim_cur > writable * page ? data.rlim_cur - writable * page : 0);
    }
    return static_cast<int>(std::min<unsigned long long>(room / 2 / workerBytes, INT_MAX));
}

}  // namespace

std::size_t workerStackBytes() { return workerStack; }

int teamSizeFor(std::uint32_t requested) {
    (void)forkHandlerInstalled;
    if (forkedAfterTeam.load(std::memory_order_relaxed)) {
        return 1;
    }
    const int wanted = requested == 0 ? omp_get_max_threads() : static_cast<int>(std::min<std::uint32_t>(requested, INT_MAX));
    int team = std::max(1, std::min(wanted, omp_get_num_procs()));
    if (team > 1) {
        team = 1 + std::min(team - 1, workersThatFit());
    }
    if (team > 1) {
        teamStarted.store(true, std::memory_order_relaxed);
    }
    return team;
}

namespace {

constexpr std::size_t bytesPerCopyThread = std::size_t(2) << 20;

}  // namespace

void copyInParallel(void* destination, const void* source, std::size_t bytes) {
    const int parts = static_cast<int>(
        std::min<std::size_t>(bytes / bytesPerCopyThread + 1, static_cast<std::size_t>(teamSizeFor(0))));
    auto* to = static_cast<char*>(destination);
    const auto* from = static_cast<const char*>(source);
    // Cuts on cache lines, so that no two threads write into one.
    const auto cut = [&](int part) {
        return part == parts ? bytes
                             : bytes / static_cast<std::size_t>(parts) * static_cast<std::size_t>(part) & ~std::size_t(63);
    };
    parallelFor(parts, parts, 1, [&](std::int64_t part) {
        std::memcpy(to + cut(static_cast<int>(part)), from + cut(static_cast<int>(part)),
                    cut(static_cast<int>(part) + 1) - cut(static_cast<int>(part)));
    });
}

}  // namespace lithoscope
