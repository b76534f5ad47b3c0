// Placing items bucket by bucket without shared counters: each chunk of the
// items (one per thread) counts its items per bucket, then every (chunk,
// bucket) pair gets its first slot, buckets in order and chunks in order
// within each bucket, so the placement is the same on every run.
#pragma once

#include <cstdint>
#include <vector>

namespace lithoscope {

// counts[chunk * buckets + bucket] become first slots; first[b] receives the
// first slot of bucket b (buckets taken from the last down when `descending`).
// Returns the total.
inline std::int64_t firstSlots(std::vector<std::int64_t>& counts, std::int64_t chunks, std::int64_t buckets,
                               bool descending, std::vector<std::int64_t>& first) {
    first.assign(static_cast<std::size_t>(buckets), 0);
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < buckets; ++i) {
        const std::int64_t bucket = descending ? buckets - 1 - i : i;
        first[static_cast<std::size_t>(bucket)] = total;
        for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
            std::int64_t& slot = counts[static_cast<std::size_t>(chunk * buckets + bucket)];
            const std::int64_t count = slot;
            slot = total;
            total += count;
        }
    }
    return total;
}

}  // namespace lithoscope
