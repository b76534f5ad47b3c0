// Pair counts by exact number-theoretic transforms, for rows of so many
// offsets that counting each offset's pairs costs more.
//
// For bit volumes A (the centres, in the owned box) and B (the partners),
// C(d) = Σ_x A(x)·B(x + d) is the correlation of A and B: the inverse
// transform of the product of the transforms of A laid in reverse and of B.
// Along each axis the transform has a length T of a power of two times 1, 3
// or 5 (a divisor of p − 1 of the primes used): at least the extent plus
// the reach, so that no lag wraps onto another, or exactly the extent when
// the pairs wrap around the image (periodic) and it is such a length; a
// periodic extent of another length lays B out periodically extended by the
// reach on both sides instead. The T frequencies of an axis are taken in
// `split` classes of T / split, a power of two (the residues k mod split):
// a class is the transform of length T / split of the data folded onto that
// length after a twist by ω_T^(t·class), and the lags add up from every
// class's inverse, untwisted. More classes take less memory. Residues modulo one prime,
// or two combined by the Chinese remainder theorem, give every C(d) exactly:
// C(d) is at most the smaller of A's and B's voxel counts.
#pragma once

#include "common/cpuFeatures.h"
#include "common/labelVolume.h"
#include "common/workControl.h"
#include "twoPoint/pairCountRows.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lithoscope {

// Two packed bit volumes (rows of rowWords words along x, (z, y) major, the
// bits past a row's end zero) and which of their pairs count: A's voxels in
// the owned box, B's anywhere in the volume, or with periodic every B voxel
// at x + d taken modulo the extent.
struct BitCorrelation {
    const std::uint64_t* centres = nullptr;
    const std::uint64_t* partners = nullptr;
    std::array<std::int64_t, 3> extent{1, 1, 1};
    std::int64_t rowWords = 0;
    OwnedBox box;
    bool periodic = false;
    bool symmetric = false;     // C(d) = C(−d): A is B and the box is the whole volume
    std::uint64_t largest = 0;  // a bound on every C(d)
};

struct PairTransformPlan {
    bool usable = false;
    std::array<std::int64_t, 3> size{1, 1, 1};    // T per axis
    std::array<std::int64_t, 3> split{1, 1, 1};   // frequency classes per axis
    std::array<std::int64_t, 3> length{1, 1, 1};  // T / split: the arrays of one class
    int moduli = 1;
    int team = 1;             // threads, each with its own array, that fit the bound
    std::uint64_t bytes = 0;  // the arrays and the lag tables
    double seconds = 0;       // estimated time of one correlation on `team` threads
};

// The magnitudes (|dz|, |dy|, |dx|) of the offsets within reach that belong
// to a row, and the row.
struct LagMagnitude {
    std::int32_t z, y, x, row;
};
std::vector<LagMagnitude> lagMagnitudes(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach);

// The offsets of one magnitude: one per sign of each nonzero component, or
// when symmetric only those whose first nonzero component is positive.
inline int lagSigns(const LagMagnitude& m, bool symmetric) {
    const int signs = (m.z != 0 ? 2 : 1) * (m.y != 0 ? 2 : 1) * (m.x != 0 ? 2 : 1);
    return symmetric && signs > 1 ? signs / 2 : signs;
}

// The lags a correlation keeps for `rows`: one per offset of a row within
// `reach`, only one of d and −d when symmetric.
std::size_t transformLagCount(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach, bool symmetric);

// A class's result and a thread's array and buffers, for classes of these lengths.
std::uint64_t transformClassBytes(const std::array<std::int64_t, 3>& length);
std::uint64_t transformThreadBytes(const std::array<std::int64_t, 3>& length);

// The fastest split on up to `team` threads whose arrays and lag tables
// take at most budgetBytes, for values C(d) ≤ largest, on leastModuli primes
// or more; usable is false when none fits (or no count of primes covers
// largest).
PairTransformPlan planPairTransform(const std::array<std::int64_t, 3>& extent, const std::array<std::int64_t, 3>& reach,
                                    bool periodic, std::size_t lagCount, std::uint64_t largest,
                                    std::uint64_t budgetBytes, IsaLevel level, int team, int leastModuli = 1);

// Estimated time on `team` threads of counting `correlations` bit-plane
// pairs directly, for `rowWords` word operations of each (bitPlaneWork).
double directPairSeconds(double rowWords, int correlations, IsaLevel level, int team);

// sums[row] += Σ over the offsets d of the row within reach of C(d).
// Polls stop between pieces of work and leaves sums incomplete when it says stop.
void addTransformPairs(const BitCorrelation& input, const OffsetRows& rows, const std::array<std::int64_t, 3>& reach,
                       const PairTransformPlan& plan, IsaLevel level, int team, StopSignal& stop,
                       std::vector<std::uint64_t>& sums);

}  // namespace lithoscope
