// The one place that asks the CPU what it can execute, and the one switch
// that chooses a kernel level. Kernel families name the level they need
// beside their target attribute (LITHOSCOPE_TARGET_*), and ask
// isaLevelUsable() or chosenIsaLevel() before running that code.
#pragma once

namespace lithoscope {

// Ordered: each level can execute everything below it.
enum class IsaLevel { portable = 0, popcount = 1, avx2 = 2, avx512 = 3 };

// The instructions each level enables; a function compiled for a level is
// declared with the matching attribute, nothing else enables instructions.
#define LITHOSCOPE_TARGET_POPCOUNT __attribute__((target("popcnt")))
#define LITHOSCOPE_TARGET_AVX2 __attribute__((target("popcnt,avx2")))
#define LITHOSCOPE_TARGET_AVX512 \
    __attribute__((target("popcnt,avx2,avx512f,avx512bw,avx512dq,avx512vl")))

// The highest level the CPU can execute, detected once per process.
IsaLevel detectedIsaLevel();

// The level kernels run at: the detected one, or lower when a C++ test driver
// capped it with capIsaLevel. The shipped modules never cap it.
IsaLevel chosenIsaLevel();

// Whether kernels of `level` may run now.
inline bool isaLevelUsable(IsaLevel level) { return level <= chosenIsaLevel(); }

// For C++ test drivers only: runs every later kernel choice at no more than
// `level` (never above the detected level), so that each level's kernels are
// checked against the portable ones on one machine.
void capIsaLevel(IsaLevel level);

const char* isaLevelName(IsaLevel level);

}  // namespace lithoscope
