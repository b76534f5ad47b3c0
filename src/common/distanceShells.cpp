#include "common/distanceShells.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lithoscope {

namespace {

// Sums of squares and their bounds are clamped here, far beyond any field that
// fits in memory, so that no sum or product of extents can overflow.
constexpr std::uint64_t sumCeiling = std::uint64_t(1) << 62;

std::uint64_t clampedSquareSum(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const unsigned __int128 total = static_cast<unsigned __int128>(a) * a + static_cast<unsigned __int128>(b) * b +
                                    static_cast<unsigned __int128>(c) * c;
    return total > sumCeiling ? sumCeiling : static_cast<std::uint64_t>(total);
}

std::uint64_t clampedProduct(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    unsigned __int128 total = static_cast<unsigned __int128>(a) * b;
    if (total > sumCeiling) {
        return sumCeiling;
    }
    total *= c;
    return total > sumCeiling ? sumCeiling : static_cast<std::uint64_t>(total);
}

std::uint64_t integerSqrt(std::uint64_t value) {
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
    while (root > 0 && root * root > value) {
        --root;
    }
    while ((root + 1) * (root + 1) <= value) {
        ++root;
    }
    return root;
}

// A sum of squares whose length is at most float(radius) is at most this.
std::uint64_t sumBoundForRadius(std::uint64_t radius) {
    const double reach = static_cast<double>(static_cast<float>(radius)) * (1.0 + 0x1p-20) + 1.0;
    const double bound = reach * reach;
    return bound >= static_cast<double>(sumCeiling) ? sumCeiling : static_cast<std::uint64_t>(bound);
}

// Ascending distinct sums i² + j² + k² ≤ bound with i ≤ a, j ≤ b, k ≤ c.
std::vector<std::uint64_t> distinctSums(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t bound) {
    std::vector<std::uint64_t> sums;
    if (a >= integerSqrt(bound)) {
        // No axis clips a sum up to bound, so Legendre's three-square theorem
        // lists them without enumerating the ball: n is a sum of three squares
        // unless it is 4^p (8q + 7).
        for (std::uint64_t n = 0; n <= bound; ++n) {
            std::uint64_t reduced = n;
            while (reduced != 0 && reduced % 4 == 0) {
                reduced /= 4;
            }
            if (reduced % 8 != 7) {
                sums.push_back(n);
            }
        }
        return sums;
    }
    auto forEachRow = [&](auto visit) {
        for (std::uint64_t i = 0; i <= a && i * i <= bound; ++i) {
            for (std::uint64_t j = 0; j <= b && i * i + j * j <= bound; ++j) {
                const std::uint64_t base = i * i + j * j;
                visit(base, std::min(c, integerSqrt(bound - base)));
            }
        }
    };
    std::uint64_t tuples = 0;
    forEachRow([&](std::uint64_t, std::uint64_t kMax) { tuples += kMax + 1; });

    // Sorting the sums costs memory per tuple, a bitmap one bit per value up
    // to bound: thin fields have few tuples and a huge bound.
    if (tuples < bound / 64) {
        sums.reserve(tuples);
        forEachRow([&](std::uint64_t base, std::uint64_t kMax) {
            for (std::uint64_t k = 0; k <= kMax; ++k) {
                sums.push_back(base + k * k);
            }
        });
        std::sort(sums.begin(), sums.end());
        sums.erase(std::unique(sums.begin(), sums.end()), sums.end());
        return sums;
    }
    std::vector<std::uint64_t> marks(bound / 64 + 1, 0);
    forEachRow([&](std::uint64_t base, std::uint64_t kMax) {
        for (std::uint64_t k = 0; k <= kMax; ++k) {
            const std::uint64_t sum = base + k * k;
            marks[sum >> 6] |= std::uint64_t(1) << (sum & 63);
        }
    });
    for (std::size_t word = 0; word < marks.size(); ++word) {
        for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
            sums.push_back(word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
        }
    }
    return sums;
}

// Ascending distinct lengths of the sums distinctSums finds.
std::vector<float> distinctLengths(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t bound) {
    const std::vector<std::uint64_t> sums = distinctSums(a, b, c, bound);
    std::vector<float> lengths;
    lengths.reserve(sums.size());
    for (const std::uint64_t sum : sums) {
        lengths.push_back(offsetLength(sum));
    }
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    return lengths;
}

[[noreturn]] void refuseRowCount(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                                 const std::string& available) {
    throw std::invalid_argument("output asks for " + std::to_string(rowCount) + " rows, but a field of shape " +
                                extentsText(Z, Y, X) + " has " + available +
                                " distinct offset lengths; pass fewer rows");
}

}  // namespace

std::string extentsText(std::int64_t Z, std::int64_t Y, std::int64_t X) {
    return "(" + std::to_string(Z) + ", " + std::to_string(Y) + ", " + std::to_string(X) + ")";
}

std::vector<std::uint64_t> offsetSquareSums(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t bound) {
    std::array<std::uint64_t, 3> reach = {static_cast<std::uint64_t>(Z - 1), static_cast<std::uint64_t>(Y - 1),
                                          static_cast<std::uint64_t>(X - 1)};
    std::sort(reach.begin(), reach.end());
    return distinctSums(reach[0], reach[1], reach[2], std::min(bound, clampedSquareSum(reach[0], reach[1], reach[2])));
}

float offsetLength(std::uint64_t sumOfSquares) {
    return static_cast<float>(std::pow(static_cast<double>(sumOfSquares), 0.5));
}

void buildDistanceShells(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                         std::vector<float>& distanceShells, std::array<std::int64_t, 3>& kernelHalfSize,
                         std::int64_t& kernelRadius) {
    // A length depends on the sum of squares alone, and every sum whose
    // length is at most the radius has components at most the radius, so the
    // shells at radius r are the lengths up to r of the sums the whole
    // clipped octant offers: the radius follows from the (rowCount + 1)-th
    // smallest length, with no pass per radius. Sums are symmetric in the
    // axes, which are sorted so that the shortest one is enumerated outermost.
    std::array<std::uint64_t, 3> reach = {static_cast<std::uint64_t>(Z - 1), static_cast<std::uint64_t>(Y - 1),
                                          static_cast<std::uint64_t>(X - 1)};
    std::sort(reach.begin(), reach.end());
    const std::uint64_t a = reach[0], b = reach[1], c = reach[2];
    const std::uint64_t diagonal = clampedSquareSum(a, b, c);

    // Cheap bound first, so that a hopeless request is refused without work.
    const std::uint64_t lengthBound = std::min(clampedProduct(a + 1, b + 1, c + 1), diagonal + 1);
    if (rowCount >= lengthBound) {
        refuseRowCount(Z, Y, X, rowCount, "at most " + std::to_string(lengthBound));
    }

    const std::uint64_t firstRadius = static_cast<std::uint64_t>(std::pow(static_cast<double>(rowCount), 0.5)) + 1;
    std::uint64_t bound = std::min(diagonal, sumBoundForRadius(firstRadius));
    std::vector<float> lengths;
    for (;;) {
        lengths = distinctLengths(a, b, c, bound);
        if (lengths.size() > rowCount) {
            break;
        }
        if (bound >= diagonal) {
            refuseRowCount(Z, Y, X, rowCount, "only " + std::to_string(lengths.size()));
        }
        bound = std::min(diagonal, std::max(2 * bound, bound + 16));
    }

    // The smallest radius from firstRadius on whose float32 value reaches the
    // needed length; below 2^24 that is simply its ceiling.
    const float needed = lengths[rowCount];
    std::uint64_t radius = std::max(firstRadius, static_cast<std::uint64_t>(std::ceil(static_cast<double>(needed))));
    while (radius > firstRadius && static_cast<float>(radius - 1) >= needed) {
        --radius;
    }
    const std::uint64_t radiusBound = std::min(diagonal, sumBoundForRadius(radius));
    if (radiusBound > bound) {
        lengths = distinctLengths(a, b, c, radiusBound);
    }
    const float limit = static_cast<float>(radius);
    lengths.erase(std::upper_bound(lengths.begin(), lengths.end(), limit), lengths.end());

    const auto r = static_cast<std::int64_t>(radius);
    distanceShells = std::move(lengths);
    kernelHalfSize = {std::min(Z - 1, r), std::min(Y - 1, r), std::min(X - 1, r)};
    kernelRadius = std::max({kernelHalfSize[0], kernelHalfSize[1], kernelHalfSize[2]});
}

}  // namespace lithoscope
