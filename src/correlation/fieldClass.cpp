#include "correlation/fieldClass.h"

#include "common/teamWork.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

namespace lithoscope {

namespace {

constexpr std::uint64_t classifyBlock = std::uint64_t(1) << 16;
// The first values, read on the calling thread before any team starts: enough
// for a field of general float values to show it (its first value that is not
// a small multiple of a power of two), few enough to take microseconds.
constexpr std::uint64_t firstValues = std::uint64_t(1) << 12;
constexpr std::uint64_t exactIntegers = std::uint64_t(1) << 53;
constexpr std::int32_t noBit = 1 << 20;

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

// The facts of one block, in a loop of plain integer operations that the
// compiler vectorises. reference is the first nonzero value's bits (any value
// when there is none): the block is two-valued when no nonzero value differs.
struct BlockFacts {
    std::int32_t largestMagnitude = 0, lowestBit = noBit;
    std::uint32_t nonfinite = 0, subnormal = 0, differs = 0;
};

BlockFacts blockFacts(const float* values, std::uint64_t count, std::uint32_t reference, std::uint8_t* nonzeroBytes) {
    BlockFacts facts;
    std::int32_t largestMagnitude = 0, lowestBit = noBit;
    std::uint32_t nonfinite = 0, subnormal = 0, differs = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        const std::uint32_t magnitude = bits & 0x7fffffffu;
        const std::uint32_t nonzero = magnitude != 0;
        nonzeroBytes[i] = static_cast<std::uint8_t>(nonzero);
        const std::uint32_t exponentBits = magnitude >> 23;
        nonfinite |= exponentBits == 0xffu;
        subnormal |= nonzero & (exponentBits == 0);
        differs |= nonzero & (bits != reference);
        largestMagnitude = std::max(largestMagnitude, static_cast<std::int32_t>(magnitude));
        // The lowest set bit of the 24-bit significand, as a power of two whose
        // float32 exponent field tells its position.
        const std::int32_t significand = static_cast<std::int32_t>((magnitude & 0x7fffffu) | 0x800000u);
        const float lowest = static_cast<float>(significand & -significand);
        std::int32_t lowestBits;
        std::memcpy(&lowestBits, &lowest, sizeof lowestBits);
        // Zeros are pushed beyond any value's exponent.
        const std::int32_t trailing = static_cast<std::int32_t>(exponentBits) + (lowestBits >> 23) - 127 +
                                      static_cast<std::int32_t>(1 - nonzero) * noBit;
        lowestBit = std::min(lowestBit, trailing);
    }
    facts.largestMagnitude = largestMagnitude;
    facts.lowestBit = lowestBit;
    facts.nonfinite = nonfinite;
    facts.subnormal = subnormal;
    facts.differs = differs;
    return facts;
}

// The odd part of a finite, nonzero float32's integer significand.
std::uint64_t oddSignificand(float value) {
    const std::uint32_t magnitude = toBits(value) & 0x7fffffffu;
    std::uint32_t significand = magnitude & 0x7fffffu;
    if ((magnitude >> 23) != 0) {
        significand |= 0x800000u;
    }
    return significand >> __builtin_ctz(significand);
}

}  // namespace

FieldClass classifyField(const float* field, std::uint64_t voxels, std::uint64_t largestPairCount,
                         ReadingTeams teams, StopSignal& stop, LargeArray<std::uint8_t>& nonzeroBytes) {
    // Uninitialised: each block writes its own bytes, the rest of the field's
    // on the team, and a field of float values leaves after its first values
    // (clearing the field's worth here took 0.2 ms of a 6 ms call at 128³).
    nonzeroBytes = allocateOrThrow<std::uint8_t>(static_cast<std::int64_t>(voxels), "nonzero-byte map of the field");
    std::uint32_t reference = 0;
    for (std::uint64_t i = 0; i < voxels; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, field + i, sizeof bits);
        if ((bits & 0x7fffffffu) != 0) {
            reference = bits;
            break;
        }
    }
    const auto factsOf = [reference](const BlockFacts& all) {
        FieldClass facts;
        facts.finite = all.nonfinite == 0;
        facts.normal = all.subnormal == 0;
        facts.anyNonzero = all.largestMagnitude != 0;
        facts.twoValued = all.differs == 0;
        facts.nonzeroBits = reference;
        facts.largestMagnitudeBits = static_cast<std::uint32_t>(all.largestMagnitude);
        facts.lowestBit = facts.anyNonzero ? all.lowestBit : 0;
        return facts;
    };
    // The first values alone, on this thread: a field of general float values
    // shows it there, and a call of a few milliseconds should not read the
    // whole field (on a small team) to find out.
    const std::uint64_t firstCount = std::min(firstValues, voxels);
    BlockFacts all = blockFacts(field, firstCount, reference, nonzeroBytes.get());
    const ExactSums first = chooseExactSums(factsOf(all), largestPairCount).sums;
    if (first == ExactSums::none) {
        return factsOf(all);
    }
    const int teamSize = first == ExactSums::indicator ? teams.indicator : teams.multiples;
    const std::uint64_t rest = voxels - firstCount;
    const std::uint64_t blocks = (rest + classifyBlock - 1) / classifyBlock;
    std::vector<BlockFacts> blockResults(static_cast<std::size_t>(blocks));
    parallelFor(teamSize, blocks, 1, [&](std::uint64_t block) {
        if (stop.stopRequested()) {
            return;
        }
        const std::uint64_t start = firstCount + block * classifyBlock;
        blockResults[static_cast<std::size_t>(block)] = blockFacts(
            field + start, std::min(classifyBlock, voxels - start), reference, nonzeroBytes.get() + start);
    });
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const BlockFacts& facts = blockResults[static_cast<std::size_t>(block)];
        all.largestMagnitude = std::max(all.largestMagnitude, facts.largestMagnitude);
        all.lowestBit = std::min(all.lowestBit, facts.lowestBit);
        all.nonfinite |= facts.nonfinite;
        all.subnormal |= facts.subnormal;
        all.differs |= facts.differs;
    }
    return factsOf(all);
}

ExactChoice chooseExactSums(const FieldClass& field, std::uint64_t largestPairCount) {
    ExactChoice choice;
    if (!field.finite) {
        return choice;
    }
    if (field.twoValued) {
        const float value = field.anyNonzero ? fromBits(field.nonzeroBits) : 0.0f;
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
    const int exponent = field.lowestBit - 150;
    const double largestMultiple =
        std::ldexp(static_cast<double>(fromBits(field.largestMagnitudeBits)), -exponent);
    // Products m · m' · 2^(2e) are float32 values rounded from the integer m · m'
    // when 2e is within the subnormal range and the largest product is finite.
    if (largestMultiple > roundedProductsLimit || 2 * exponent < -149 ||
        fromBits(field.largestMagnitudeBits) >= 0x1p64f) {
        return choice;
    }
    const auto largest = static_cast<float>(largestMultiple);
    choice.roundable = true;
    choice.exponent = exponent;
    choice.largestProduct = static_cast<double>(largest * largest);
    choice.loopOrderExact =
        largestPairCount <= static_cast<std::uint64_t>(static_cast<double>(exactIntegers) / choice.largestProduct);
    choice.reading.exponent = exponent;
    choice.reading.largest = static_cast<std::int32_t>(largestMultiple);
    // Up to integerProductsLimit every product m · m' is exact in float32.
    const auto largestSquare = static_cast<std::uint64_t>(largestMultiple * largestMultiple);
    choice.sums = largestMultiple <= integerProductsLimit && largestPairCount <= exactIntegers / largestSquare
                      ? ExactSums::multiples
                      : ExactSums::rounded;
    return choice;
}

double exactShellSum(const ExactChoice& choice, std::int64_t total) {
    if (total == 0) {
        return 0.0;
    }
    if (choice.sums == ExactSums::indicator) {
        return static_cast<double>(total) * static_cast<double>(choice.square);
    }
    return std::ldexp(static_cast<double>(total), 2 * choice.exponent);
}

}  // namespace lithoscope
