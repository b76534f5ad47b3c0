// The accumulation paths of the two-point correlation, behind one interface.
//
// Every path sums, per shell, the products field(centre) × field(centre + offset)
// over the centres of a CentreGrid and the entries of a ShellIndexKernel. What
// the paths promise about the order of the additions, and so about the bits:
//
// - Loop order (loopOrder.cpp): one thread, centres in row-major
//   order, at each centre the kernel entries in box order; each float32
//   product partner × centre is widened and added to its shell's float64 sum
//   as sum + product, operands in that order (which NaN a result carries
//   depends on it). This order defines the result; every other path either
//   reproduces it exactly or says how it differs. Different shells' additions
//   are independent, so the kernels interleave them; each shell's own order
//   is kept.
// - Float blocks (floatBlocks.cpp): for any float field. The sums
//   are cut into blocks fixed by the field's extents and the kernel alone (never
//   by the team or the instruction set), each block summed into its own
//   partials, the blocks combined in block order. Within a block of centre
//   rows, the products of one row chunk and one shell go to 32 float64 lanes:
//   lane (e mod 4, i mod 8) for entry e of the shell and centre i of the
//   chunk; each lane adds in entry-then-centre order and the lanes are
//   combined by combineLanes. Portable, AVX2 and AVX-512 kernels keep exactly
//   these lanes, so the table is the same for every team size and instruction
//   set. Every step reads its centres as contiguous runs (CentreRows).
//   Rows of fewer than shortRow centres are summed by kernel parts instead
//   (one portable kernel). At step 1, where it costs less, the centre and
//   the upper half of the kernel alone: the products at an offset o and at
//   −o are the same pairs, at the centres C and at C − o, so each product
//   is summed once, times 2 where both ends are centres (exact; nothing is
//   subtracted, so an infinite product stays infinite), and the pairs of
//   C − o outside C are added after the blocks, offset by offset in kernel
//   order (portable and AVX2 kernels of the same lanes). Each pair's product
//   is still one term of one shell's sum: the bound below holds unchanged.
//   Differs from loop order by rounding only: both are
//   within (n − 1)·2^-53·Σ|products| of the exact sum of a shell of n pairs (to
//   first order), so within twice that of each other; relative to the sum
//   itself the difference is unbounded when the products cancel.
// - Integer products (integerProducts.cpp): for fields whose values
//   are integer multiples m·2^e of one power of two; sums of m·m' as exact
//   64-bit integers, in any order on any team. Used only where every float32
//   product and every partial float64 sum in loop order is exact, so the
//   scaled integer sum is the loop-order sum to the bit.
// - Rounded products (floatBlocks.cpp): for fields whose values are integer
//   multiples m·2^e of one power of two with |m| ≤ roundedProductsLimit, whose
//   float32 products are the integers m·m' rounded to 24 significant bits (ties
//   to even), times 2^(2e). The float-block kernels form those products and
//   sum them in pieces small enough for every float64 partial sum to be exact
//   (at step 1, where it costs less, the upper half of the kernel counted
//   twice, the sums over C − o and C of an offset o's products differing only
//   by boundary boxes added apart); the pieces add up as 128-bit integers, in
//   any order on any team, and the
//   shell sum is their total correctly rounded. That is the loop-order sum
//   wherever every partial sum of the loop order is exact (below 2^53 units of
//   2^(2e)), and otherwise within the loop order's own rounding bound of it.
// - Nonzero pairs (bit planes): for two-valued fields {0, v}; counts the pairs
//   of nonzero voxels per shell, exact on any team; the sum is the count times
//   float32(v·v), equal to the loop-order sum while that product is exact.
#pragma once

#include "common/cpuFeatures.h"
#include "common/workControl.h"
#include "correlation/shellKernel.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace lithoscope {

// The field's extents and its centres: spaced step apart from the half size on
// every axis, each keeping its whole box inside the field; nz · ny · nx of them.
struct CentreGrid {
    std::int64_t Z = 0, Y = 0, X = 0;
    std::uint64_t step = 1;
    std::array<std::int64_t, 3> halfSize{};
    std::int64_t nz = 0, ny = 0, nx = 0;

    std::uint64_t centres() const {
        return static_cast<std::uint64_t>(nz) * static_cast<std::uint64_t>(ny) * static_cast<std::uint64_t>(nx);
    }
};

CentreGrid centreGrid(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t step,
                      const std::array<std::int64_t, 3>& halfSize);

// The centres of every row as one contiguous run, and their partners at each
// kernel entry as contiguous runs too: the field itself for step 1 (or one
// centre per row), else a copy of it with each (z, y) row laid out by phases
// of the step along x (x = p + j·step at p·phaseLength + j).
struct CentreRows {
    std::unique_ptr<float[]> copy;
    const float* values = nullptr;
    std::int64_t rowStride = 0, planeStride = 0, centreAt = 0;
    // From a centre to its partner at each kernel entry, in box order.
    std::vector<std::int64_t> displacements;

    // The first centre of row (iz, iy) of the grid; centre ix follows at + ix.
    const float* row(const CentreGrid& grid, std::int64_t iz, std::int64_t iy) const {
        const auto step = static_cast<std::int64_t>(grid.step);
        return values + (grid.halfSize[0] + iz * step) * planeStride + (grid.halfSize[1] + iy * step) * rowStride +
               centreAt;
    }
};

// The copy, if one is made, by a team of teamSize threads; returns early (rows
// meaningless) when stop says so.
CentreRows centreRows(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel, int teamSize,
                      StopSignal& stop);

// Each path runs the widest of its kernels that `level` (chosenIsaLevel(), or
// lower) allows; the kernels of a path give the same bits.

// shellSums[s] = the loop-order sum of shell s. Kernels: portable, and
// IsaLevel::avx2 (LITHOSCOPE_TARGET_AVX2) from that level up.
void accumulateInLoopOrder(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                           IsaLevel level, StopSignal& stop, std::vector<double>& shellSums);

// shellSums[s] = the blocked sum of shell s. Kernels: portable (also at
// IsaLevel::popcount), IsaLevel::avx2 and IsaLevel::avx512
// (LITHOSCOPE_TARGET_AVX2, LITHOSCOPE_TARGET_AVX512).
void accumulateInFloatBlocks(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                             IsaLevel level, int teamSize, StopSignal& stop, std::vector<double>& shellSums);

// shellSums[s] = the correctly rounded exact sum of shell s's float32
// products, for a field of multiples m·2^exponent whose largest float32
// product is largestProduct units of 2^(2·exponent). Kernels: those of the
// float blocks.
void accumulateRoundedProducts(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                               int exponent, double largestProduct, IsaLevel level, int teamSize, StopSignal& stop,
                               std::vector<double>& shellSums);
constexpr double roundedProductsLimit = 65535.0;

// How the integer products path reads a value v as its integer m: the
// indicator m = (v ≠ 0), or m = v / 2^exponent, which must be an integer of
// magnitude at most integerProductsLimit.
struct IntegerReading {
    bool indicator = false;
    int exponent = 0;
    std::int32_t largest = 1;  // at least the largest |m|
};
constexpr double integerProductsLimit = 4096.0;

// integerSums[s] = the sum over the pairs of shell s of m(centre) · m(partner).
// Kernels: portable (also at IsaLevel::popcount), IsaLevel::avx2 and
// IsaLevel::avx512 (LITHOSCOPE_TARGET_AVX2, LITHOSCOPE_TARGET_AVX512).
void accumulateIntegerProducts(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                               IntegerReading reading, IsaLevel level, int teamSize, StopSignal& stop,
                               std::vector<std::int64_t>& integerSums);

}  // namespace lithoscope
