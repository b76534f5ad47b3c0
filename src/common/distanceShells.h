// Distance shells of the two-point statistics (the correlation's table rows,
// the pair counts' radial rows): offset lengths, and the search radius that
// offers enough of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lithoscope {

// Single-precision length of an integer offset, from its sum of squares alone:
// the double-precision root pow(s, 0.5) rounded to float32.
float offsetLength(std::uint64_t sumOfSquares);

// Distance shells for a (Z, Y, X) field and rowCount rows, from a search
// radius that starts at floor(sqrt(rowCount)) + 1 and grows until the lengths
// not above it, over the offsets that fit in the field, number more than
// rowCount. distanceShells receives those lengths ascending and distinct,
// kernelHalfSize the radius clipped to each axis (extent − 1 at most) and
// kernelRadius the largest of those. Throws std::invalid_argument when the
// extents cannot offer that many lengths.
void buildDistanceShells(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                         std::vector<float>& distanceShells, std::array<std::int64_t, 3>& kernelHalfSize,
                         std::int64_t& kernelRadius);

// Ascending distinct sums dz² + dy² + dx², not above bound, of the integer
// offsets that fit in a (Z, Y, X) field (|dz| < Z, |dy| < Y, |dx| < X).
std::vector<std::uint64_t> offsetSquareSums(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t bound);

// "(Z, Y, X)", as the refusals print a field's shape.
std::string extentsText(std::int64_t Z, std::int64_t Y, std::int64_t X);

}  // namespace lithoscope
