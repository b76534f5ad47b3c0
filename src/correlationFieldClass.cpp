/*
 * Scans a float32 field and decides from its values whether sums of products can be kept exactly
 * as integers. classifyField gathers facts block by block in parallel, each block writing its own
 * slot, and merges them afterwards on one thread. chooseExactSums takes those facts and the
 * largest pair count, and selects indicator counts, integer multiples or neither. exactShellSum
 * finally scales an integer total back to a double, using the same choice.
 */
#include "correlationFieldClass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lithoscope {

namespace {

// Voxels per unit of parallel work, 262144 floats or 1 MiB.
constexpr std::uint64_t classifyBlock = std::uint64_t(1) << 18;
// Up to 2^53 a double represents every integer, so totals within it convert without rounding.
constexpr std::uint64_t exactIntegers = std::uint64_t(1) << 53;

float fromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t toBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The block's facts, without branches in the loop so that it stays cheap.
FieldClass classifyBlockOf(const float* values, std::uint64_t count) {
    std::uint32_t smallest = 0xffffffffu, largest = 0, largestMagnitude = 0, nonfinite = 0, subnormal = 0;
    std::uint32_t lowest = 0xffffffffu;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        const std::uint32_t magnitude = bits & 0x7fffffffu;
        const bool nonzero = magnitude != 0;
        const std::uint32_t exponentBits = magnitude >> 23;
        nonfinite |= exponentBits == 0xffu;
        subnormal |= nonzero && exponentBits == 0;
        largestMagnitude = std::max(largestMagnitude, magnitude);
        // Compares raw bit patterns, not values, so negative numbers rank above positive ones.
        // That is enough to tell whether all nonzero values are identical, which holds when
        // smallest equals largest.
        smallest = std::min(smallest, nonzero ? bits : 0xffffffffu);
        largest = std::max(largest, nonzero ? bits : 0u);
        // Biased exponent of the lowest set bit of the 24-bit significand.
        const std::uint32_t trailing =
            exponentBits + static_cast<std::uint32_t>(__builtin_ctz(magnitude | 0x800000u));
        // For 1.5 the exponent is 127 and the lowest set bit 22, giving 149. Zeros are skipped, as
        // they are multiples of any power of two.
        lowest = std::min(lowest, nonzero ? trailing : 0xffffffffu);
    }
    FieldClass facts;
    facts.finite = nonfinite == 0;
    facts.normal = subnormal == 0;
    facts.anyNonzero = largestMagnitude != 0;
    facts.smallestNonzeroBits = smallest;
    facts.largestNonzeroBits = largest;
    facts.largestMagnitudeBits = largestMagnitude;
    // Real values reach at most 255 + 23 = 278, so the cap only replaces the marker left by an
    // all-zero block.
    facts.lowestBit = static_cast<int>(std::min<std::uint32_t>(lowest, 1024));
    return facts;
}

// A side without nonzero values holds no usable extremes, so the other side's facts are taken
// whole; only finite is combined in each case.
void merge(FieldClass& into, const FieldClass& block) {
    if (!block.anyNonzero) {
        into.finite = into.finite && block.finite;
        return;
    }
    if (!into.anyNonzero) {
        const bool finite = into.finite;
        into = block;
        into.finite = finite && block.finite;
        return;
    }
    into.finite = into.finite && block.finite;
    into.normal = into.normal && block.normal;
    into.smallestNonzeroBits = std::min(into.smallestNonzeroBits, block.smallestNonzeroBits);
    into.largestNonzeroBits = std::max(into.largestNonzeroBits, block.largestNonzeroBits);
    into.largestMagnitudeBits = std::max(into.largestMagnitudeBits, block.largestMagnitudeBits);
    into.lowestBit = std::min(into.lowestBit, block.lowestBit);
}

// The odd part of a finite, nonzero float32's integer significand.
std::uint64_t oddSignificand(float value) {
    const std::uint32_t magnitude = toBits(value) & 0x7fffffffu;
    std::uint32_t significand = magnitude & 0x7fffffu;
    if ((magnitude >> 23) != 0) {
        significand |= 0x800000u;
    }
    // For 6.0 this is 0xc00000 shifted right by 22, which is 3. Zero must not be passed, as the
    // count of trailing zeros is undefined for it.
    return significand >> __builtin_ctz(significand);
}

}  // namespace

FieldClass classifyField(const float* field, std::uint64_t voxels, int teamSize, StopSignal& stop) {
    const std::uint64_t blocks = (voxels + classifyBlock - 1) / classifyBlock;
    std::vector<FieldClass> facts(static_cast<std::size_t>(blocks));
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (blocks > 1)
    for (std::uint64_t block = 0; block < blocks; ++block) {
        if (stop.stopRequested()) {
            // An OpenMP loop cannot be left early, so the remaining blocks are skipped. Their
            // slots keep the default facts, and the result then does not describe the whole field.
            continue;
        }
        const std::uint64_t first = block * classifyBlock;
        facts[static_cast<std::size_t>(block)] = classifyBlockOf(field + first, std::min(classifyBlock, voxels - first));
    }
    FieldClass all;
    for (const FieldClass& block : facts) {
        merge(all, block);
    }
    return all;
}

ExactChoice chooseExactSums(const FieldClass& field, std::uint64_t largestPairCount) {
    ExactChoice choice;
    if (!field.finite) {
        return choice;
    }
    const bool twoValued = !field.anyNonzero || field.smallestNonzeroBits == field.largestNonzeroBits;
    if (twoValued) {
        const float value = field.anyNonzero ? fromBits(field.smallestNonzeroBits) : 0.0f;
        // Rounded to float32, so it may underflow to zero or overflow to infinity; both are
        // accepted for any pair count, and the zero test also keeps zero away from oddSignificand.
        const float square = value * value;
        // k copies of square add exactly while k times its odd significand stays within 2^53.
        if (square == 0.0f || std::isinf(square) || largestPairCount <= exactIntegers / oddSignificand(square)) {
            choice.sums = ExactSums::indicator;
            choice.reading.indicator = true;
            choice.square = square;
            return choice;
        }
    }
    if (!field.anyNonzero || !field.normal) {
        return choice;
    }
    // The 150 is the exponent bias 127 plus 23 fraction bits. Values 1.5 and 2 have lowestBit 149,
    // so the exponent is −1 and they become the multiples 3 and 4.
    const int exponent = field.lowestBit - 150;
    const double largestMultiple =
        std::ldexp(static_cast<double>(fromBits(field.largestMagnitudeBits)), -exponent);
    // Products m · m' · 2^(2e) are exact float32 values when |m · m'| ≤ 2^24,
    // 2e is within the subnormal range and the largest product is finite.
    if (largestMultiple > integerProductsLimit || 2 * exponent < -149 ||
        fromBits(field.largestMagnitudeBits) >= 0x1p64f) {
        return choice;
    }
    // At least 1, so the division is defined. A largest multiple of 4 gives 16 and allows 2^49
    // pairs.
    const auto largestSquare = static_cast<std::uint64_t>(largestMultiple * largestMultiple);
    if (largestPairCount > exactIntegers / largestSquare) {
        return choice;
    }
    choice.sums = ExactSums::multiples;
    choice.reading.exponent = exponent;
    choice.reading.largest = static_cast<std::int32_t>(largestMultiple);
    choice.exponent = exponent;
    return choice;
}

double exactShellSum(const ExactChoice& choice, std::int64_t total) {
    // Without this, a zero count times an infinite square would give NaN.
    if (total == 0) {
        return 0.0;
    }
    if (choice.sums == ExactSums::indicator) {
        return static_cast<double>(total) * static_cast<double>(choice.square);
    }
    // Each product carries the scale twice: a total of 12 with exponent −1 becomes 12 · 2^−2 = 3.
    return std::ldexp(static_cast<double>(total), 2 * choice.exponent);
}

}  // namespace lithoscope
