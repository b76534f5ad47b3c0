// The inner count of the pair counts, one function per instruction set: the
// popcount of centre ∧ partner summed over a run of words, for every pair of
// one or two centre streams and one or two partner streams. Only plain types
// cross this boundary: the per-instruction-set files are compiled for their
// own target and must not instantiate anything shared with the rest.
#pragma once

#include <cstdint>

namespace lithoscope {
namespace pairCountKernels {

struct Run {
    const std::uint64_t* centres[2];
    const std::uint64_t* partners[2];
    int centreCount;   // 1 or 2
    int partnerCount;  // 1 or 2
};

using Count = std::uint64_t (*)(const Run& run, std::int64_t words);

std::uint64_t countPortable(const Run& run, std::int64_t words);
#if defined(__x86_64__) || defined(__i386__)
std::uint64_t countPopcount(const Run& run, std::int64_t words);
std::uint64_t countAvx2(const Run& run, std::int64_t words);
#endif

}  // namespace pairCountKernels
}  // namespace lithoscope
