#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace lithoscope {

// Single-precision length of an integer offset, from its sum of squares alone:
// the double-precision root pow(s, 0.5) rounded to float32.
float offsetLength(std::uint64_t sumOfSquares);

// Search radius and distance shells for a (Z, Y, X) field and rowCount rows:
// the radius starts at floor(sqrt(rowCount)) + 1 and grows until the lengths
// not above it, over the offsets that fit in the field, number more than
// rowCount. distanceShells receives those lengths ascending and distinct.
// Throws std::invalid_argument when the extents cannot offer that many lengths.
void buildDistanceShells(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                         std::int64_t& searchRadius, std::vector<float>& distanceShells,
                         std::array<std::int64_t, 3>& kernelHalfSize, std::int64_t& kernelRadius);

// The offsets of the box -h … h whose length is at most kernelRadius and whose
// shell index is below shellLimit, in box order (z outermost, x innermost).
// They are stored as runs of consecutive x: run r starts at linear offset
// runOffsets[r] (for a field of row length X and plane size Y·X) and holds the
// shell indices entryShells[runStarts[r]] … entryShells[runStarts[r + 1] − 1].
// The lengths are computed by teamSize threads; the kernel does not depend on it.
void buildShellIndexKernel(const std::vector<float>& distanceShells, const std::array<std::int64_t, 3>& kernelHalfSize,
                           std::int64_t kernelRadius, std::int64_t Y, std::int64_t X, std::size_t shellLimit,
                           int teamSize, std::vector<std::int32_t>& entryShells, std::vector<std::int64_t>& runOffsets,
                           std::vector<std::int64_t>& runStarts);

// Sums of float32 products field(centre) × field(centre + offset), widened to
// float64, and pair counts, per shell, over the centres spaced step apart that
// keep their whole box inside the field. With ordered set the sums are added
// on one thread in the loop order of centres and box; otherwise fixed blocks
// (of centre rows, or of kernel entries when rows are short) are summed by
// teamSize threads and combined in block order, so the result does not depend
// on teamSize.
void accumulateShellProducts(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t step,
                             const std::array<std::int64_t, 3>& kernelHalfSize,
                             const std::vector<std::int32_t>& entryShells, const std::vector<std::int64_t>& runOffsets,
                             const std::vector<std::int64_t>& runStarts, bool ordered, int teamSize,
                             std::vector<double>& shellSums, std::vector<std::uint64_t>& shellCounts);

// The radial two-point correlation of a (Z, Y, X) float32 field: row j of
// table (table[2j], table[2j + 1]) receives the length of shell j and the mean
// product of its pairs, for j < rowCount. step (at least 1) spaces the centres;
// threadCount 0 leaves the number of threads to the OpenMP default. The table
// is written only once everything else has succeeded.
void computeCorrelationFunction(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, double* table,
                                std::uint64_t rowCount, std::uint32_t step, std::uint32_t threadCount);

}  // namespace lithoscope
