#include "common/largeArrays.h"

#include <sys/mman.h>

#include <algorithm>

namespace lithoscope {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;
constexpr std::size_t hugeFrom = 2 * hugePage;
constexpr std::size_t cacheLine = 64;

}  // namespace

void* allocateLarge(std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= hugeFrom) {
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void* memory = std::aligned_alloc(hugePage, rounded);
        if (memory != nullptr) {
            // Advice only: refused, the array lives in ordinary pages.
            madvise(memory, rounded, MADV_HUGEPAGE);
        }
        return memory;
    }
#endif
    // At least one line: a request for nothing is not to look like a failure.
    const std::size_t lines = std::max<std::size_t>(1, (bytes + cacheLine - 1) / cacheLine);
    return std::aligned_alloc(cacheLine, lines * cacheLine);
}

}  // namespace lithoscope
