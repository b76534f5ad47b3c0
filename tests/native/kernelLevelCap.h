// Kernel levels chosen by the tests: while a KernelLevelCap lives, every
// kernel choice runs at no more than the level asked for (an IsaLevel as int:
// 0 portable, 1 popcount, 2 avx2, 3 avx512), so that each level's kernels are
// checked on one machine against the others.
#pragma once

#include "common/cpuFeatures.h"

class KernelLevelCap {
public:
    explicit KernelLevelCap(int level)
        : executable_(level >= 0 && level <= static_cast<int>(lithoscope::detectedIsaLevel())) {
        if (executable_) {
            lithoscope::capIsaLevel(static_cast<lithoscope::IsaLevel>(level));
        }
    }
    KernelLevelCap(const KernelLevelCap&) = delete;
    KernelLevelCap& operator=(const KernelLevelCap&) = delete;
    ~KernelLevelCap() { lithoscope::capIsaLevel(lithoscope::IsaLevel::avx512); }

    // False when this CPU cannot execute the level: the driver then runs
    // nothing and says so.
    bool executable() const { return executable_; }

private:
    bool executable_;
};
