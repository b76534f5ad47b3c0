/*
 * Hands out aligned raw memory for big arrays, asking for huge pages from 4 MiB up where the
 * platform defines them.
 */
#include "largeArrays.h"

#include <sys/mman.h>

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
    // aligned_alloc wants a multiple of the alignment: 100 bytes become 128, and 0 becomes 64
    // rather than an empty request.
    return std::aligned_alloc(cacheLine, (bytes + cacheLine - 1) / cacheLine * cacheLine + (bytes == 0 ? cacheLine : 0));
}

}  // namespace lithoscope
