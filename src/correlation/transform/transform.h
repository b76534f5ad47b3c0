// Exact shell sums of integer fields by number-theoretic transforms, for
// large kernels where the direct sum over centres × offsets costs more.
//
// For every offset o of the kernel, C(o) = Σ m(c)·m(c + o) over the centres c,
// where m is the field read as integers (IntegerReading). The centres are cut
// into blocks; per block the centres' values and the values their boxes reach
// are laid into two arrays of the transform size (powers of two, each axis at
// least the block's centre span plus twice the half size, so no partner wraps
// around), and the correlation for |o| ≤ halfSize is the inverse transform of
// the product of their transforms. Residues modulo one prime p1, or two primes
// combined by the Chinese remainder theorem, give the exact integer wherever
// |C(o)| ≤ (p1 − 1)/2, resp. (p1·p2 − 1)/2; the plan bounds |C(o)| of a block
// by its centre count times the largest |m| squared and takes the fewest
// primes that cover it, or refuses. The shell totals are exact integers, so
// they equal the direct paths' totals on any team and kernel.
#pragma once

#include "common/cpuFeatures.h"
#include "correlation/accumulation.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

struct TransformPlan {
    bool usable = false;
    std::array<std::int64_t, 3> size{};          // transform extents per axis
    std::array<std::int64_t, 3> blockCentres{};  // centres of a block per axis (the last may hold fewer)
    std::array<std::int64_t, 3> blocks{};        // blocks per axis
    int moduli = 0;                              // primes per block
    std::uint64_t bytes = 0;                     // the two arrays of one block
    double seconds = 0;                          // estimated time on one core
};

// Element strides of a block's arrays: rows padded to whole lines of
// nttLanes, and a large power-of-two plane one line longer, so that the
// columns along z do not share cache sets.
struct TransformLayout {
    std::int64_t rowStride = 0, planeStride = 0, elements = 0;
};
TransformLayout transformLayout(const std::array<std::int64_t, 3>& size);

// The primes a block needs whose sums |C(o)| are bounded by
// blockCentres · largest²: 1 or 2, or 0 when two do not cover the bound.
int moduliFor(std::uint64_t blockCentres, std::int64_t largest);

// The cheapest blocking whose two arrays take at most twice the field's
// float32 bytes (and an eighth more for row padding), for values of magnitude
// at most `largest`; usable is false when none fits or when no count of
// primes covers the bound.
TransformPlan planTransform(const CentreGrid& grid, std::int64_t largest, IsaLevel level);

// The threads worth waking for the plan, at most teamSize: every block and
// prime runs three passes with a barrier after each, and a pass of less than
// a few milliseconds per thread waits longer for the team than it gains.
int transformTeamSize(const TransformPlan& plan, int teamSize);

// Estimated time on one core of the direct exact paths, their pass over the
// field included: nonzero pairs by bit planes (indicator fields) or integer
// products.
double directExactSeconds(const CentreGrid& grid, std::size_t kernelEntries, bool indicator, IsaLevel level);

// totals[s] = Σ over the pairs of shell s (s < totals.size()) of m(centre) · m(partner).
void accumulateByTransform(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                           IntegerReading reading, const TransformPlan& plan, IsaLevel level, int teamSize,
                           StopSignal& stop, std::vector<std::int64_t>& totals);

// For C++ test drivers only: later plans use at most `count` primes (1 or 2),
// so that the bound of one prime can be met and passed on small fields.
void limitTransformModuli(int count);

}  // namespace lithoscope
