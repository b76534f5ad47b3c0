// The inner count of the bit-plane path, one function per kernel level, over
// planes laid out by bitPlanes.cpp. Each is compiled for the level
// it is named after (pass<Level>.cpp, written once in
// pass.h) and runs only where isaLevelUsable says so.
// Only plain types cross this boundary: those files are compiled for their
// own target and must not instantiate anything shared with the rest of the
// library.
#pragma once

#include <cstdint>

namespace lithoscope {
namespace bitPlanes {

// Every block is 8 words: 8 consecutive centre rows of one word column.
constexpr std::int64_t blockWords = 8;

// The popcount of centre ∧ partner summed over every block p and every pair
// (centre plane i, partner plane j) of the cross product: the centre block at
// centres[i] + 8p (64-byte aligned), its partner at partners[j] + partnerOffsets[p].
struct PlanePass {
    const std::uint64_t* centres[2];
    const std::uint64_t* partners[4];
    int centreCount;   // 1 or 2
    int partnerCount;  // 1, 2 or 4
};

// Needs IsaLevel::portable, popcount, avx2 and avx512 respectively.
std::uint64_t countPassPortable(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks);
std::uint64_t countPassPopcount(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks);
std::uint64_t countPassAvx2(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks);
std::uint64_t countPassAvx512(const PlanePass& pass, const std::int64_t* partnerOffsets, std::int64_t blocks);

}  // namespace bitPlanes
}  // namespace lithoscope
