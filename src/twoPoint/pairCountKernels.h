// The inner count of the pair counts, one function per kernel level: the
// popcount of centre ∧ partner summed over a run of words, for every pair of
// one or two centre streams and one or two partner streams. Each is compiled
// for the level it is named after (pairCounts<Level>.cpp, on the common parts
// in popcountLadder.h) and runs only where isaLevelUsable says so. Only plain
// types cross this boundary: those files are compiled for their own target
// and must not instantiate anything shared with the rest.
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

// Needs IsaLevel::portable, popcount and avx2 respectively.
std::uint64_t countPortable(const Run& run, std::int64_t words);
std::uint64_t countPopcount(const Run& run, std::int64_t words);
std::uint64_t countAvx2(const Run& run, std::int64_t words);

}  // namespace pairCountKernels
}  // namespace lithoscope
