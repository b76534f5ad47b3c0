// What a field's values allow: which exact sums reproduce the loop-order
// correlation to the bit.
#pragma once

#include "common/largeArrays.h"
#include "correlation/accumulation.h"

#include <cstdint>

namespace lithoscope {

// Facts about every value of a field, from one pass over it.
struct FieldClass {
    bool finite = true;      // no NaN or infinity
    bool normal = true;      // no subnormal value
    bool anyNonzero = false;
    bool twoValued = true;   // every nonzero value has the bits nonzeroBits
    std::uint32_t nonzeroBits = 0;
    // Bits of the largest magnitude, and the biased exponent of the lowest set
    // bit over the nonzero values: every value is an integer multiple of
    // 2^(lowestBit − 150).
    std::uint32_t largestMagnitudeBits = 0;
    int lowestBit = 0;
};

// The teams of the exact sums' direct paths: the rest of the field is read on
// the team of the sums its first values qualify for, the team those sums then
// run on.
struct ReadingTeams {
    int indicator = 1, multiples = 1;
};

// The facts of every value, or of a leading part of the field whose facts
// already give no exact sums for a largest shell of largestPairCount pairs:
// more values can only add NaNs, subnormals and other nonzero values, raise
// the largest magnitude and lower the lowest bit, so they cannot give them
// back. nonzeroBytes receives the field as bytes 1 (nonzero) and 0, which the
// bit planes of a two-valued field are made from (written only as far as the
// facts go: complete only when they are of every value).
FieldClass classifyField(const float* field, std::uint64_t voxels, std::uint64_t largestPairCount,
                         ReadingTeams teams, StopSignal& stop, LargeArray<std::uint8_t>& nonzeroBytes);

// The exact sums a field qualifies for.
enum class ExactSums {
    none,        // float sums
    indicator,   // two-valued {0, v}: shell sum = (pairs of nonzero voxels) · float32(v · v)
    multiples,   // values m · 2^e: shell sum = (sum of m · m') · 2^(2e)
    rounded,     // values m · 2^e, |m| ≤ roundedProductsLimit: the float32 products summed exactly
};

struct ExactChoice {
    ExactSums sums = ExactSums::none;
    IntegerReading reading;  // how the integer kernels read the field
    float square = 0.0f;     // float32(v · v), for indicator sums
    int exponent = 0;        // e, for multiples and rounded products
    // Whether the values are multiples m · 2^e that the rounded products take
    // (whichever sums were chosen), with their largest float32 product in
    // units of 2^(2e), and whether every partial sum of the one-thread loop
    // order is exact, so that the exact sum of those products is its sum.
    bool roundable = false;
    double largestProduct = 0.0;
    bool loopOrderExact = false;
};

// The exact sums for a field whose largest shell holds largestPairCount pairs:
// indicator sums when the field is two-valued and k · float32(v · v) is exact
// for every k up to that count; multiples when every float32 product of two
// values is exact and every partial sum stays within 2^53 units of 2^(2e);
// both hold for every order of addition, so the exact integer sums are the
// loop-order sums. Otherwise rounded when the values are multiples m · 2^e with
// |m| ≤ roundedProductsLimit (loopOrderExact tells whether that sum is the
// loop order's too), else none.
ExactChoice chooseExactSums(const FieldClass& field, std::uint64_t largestPairCount);

// The shell sum of an exact integer total under choice.
double exactShellSum(const ExactChoice& choice, std::int64_t total);

}  // namespace lithoscope
