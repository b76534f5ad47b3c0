/*
 * Ranks the CPU by the instruction sets it supports and lets a process-wide cap lower that rank.
 * Detection runs once and its result is kept, while the cap is read again on each choice, so a new
 * cap affects later choices only.
 */
#include "common/cpuFeatures.h"

#include <atomic>

namespace lithoscope {

namespace {

IsaLevel detect() {
    __builtin_cpu_init();
    // Checks climb from the lowest level and stop at the first gap: without popcnt the result is
    // portable, even if avx2 is present.
    if (!__builtin_cpu_supports("popcnt")) {
        return IsaLevel::portable;
    }
    if (!__builtin_cpu_supports("avx2")) {
        return IsaLevel::popcount;
    }
    // Every AVX-512 kernel may use the F, BW, DQ and VL subsets, as the
    // Skylake server and later cores all have them.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        return IsaLevel::avx512;
    }
    return IsaLevel::avx2;
}

std::atomic<int> cap{static_cast<int>(IsaLevel::avx512)};

}  // namespace

IsaLevel detectedIsaLevel() {
    static const IsaLevel level = detect();
    return level;
}

IsaLevel chosenIsaLevel() {
    const int detected = static_cast<int>(detectedIsaLevel());
    const int capped = cap.load(std::memory_order_relaxed);
    // With avx2 (2) detected, a cap of 3 gives 2 and a cap of 1 gives 1.
    return static_cast<IsaLevel>(capped < detected ? capped : detected);
}

void capIsaLevel(IsaLevel level) { cap.store(static_cast<int>(level), std::memory_order_relaxed); }

const char* isaLevelName(IsaLevel level) {
    switch (level) {
    case IsaLevel::portable:
        return "portable";
    case IsaLevel::popcount:
        return "popcount";
    case IsaLevel::avx2:
        return "avx2";
    case IsaLevel::avx512:
        return "avx512";
    }
    return "unknown";
}

}  // namespace lithoscope
