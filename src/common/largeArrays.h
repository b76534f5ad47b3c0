// Large working arrays: uninitialised, in 2 MiB pages where the system gives
// them on request (transparent huge pages in madvise mode). A fresh array of
// tens of megabytes then faults in a few pages instead of thousands, which a
// team's threads would otherwise queue for in the kernel, each 4 KiB page
// cleared on its own.
#pragma once

#include "common/outOfMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace lithoscope {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
using LargeArray = std::unique_ptr<T[], FreeDeleter>;

// Memory for std::free, aligned to a cache line at least (to huge pages from
// 4 MiB up); null when it is not there.
void* allocateLarge(std::size_t bytes);

// Every entry is written before it is read. Null when the memory is not
// there, so the caller can fall back.
template <typename T>
LargeArray<T> tryAllocate(std::int64_t count) {
    return LargeArray<T>(static_cast<T*>(allocateLarge(sizeof(T) * static_cast<std::size_t>(count))));
}

// The same, throwing a std::bad_alloc that names `what` when the memory is
// not there.
template <typename T>
LargeArray<T> allocateOrThrow(std::int64_t count, const std::string& what) {
    LargeArray<T> array = tryAllocate<T>(count);
    if (!array) {
        throw notEnoughMemory(what, static_cast<double>(sizeof(T)) * static_cast<double>(count));
    }
    return array;
}

}  // namespace lithoscope
