#include "correlationFunction.h"

#include <omp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace lithoscope {

namespace {

// Sums of squares and their bounds are clamped here, far beyond any field that
// fits in memory, so that no sum or product of extents can overflow.
constexpr std::uint64_t sumCeiling = std::uint64_t(1) << 62;

// Centres of one row are cut into chunks of this many for the parallel blocks;
// a constant, so that the blocks (and the result) do not depend on the team.
constexpr std::int64_t chunkCentres = 2048;
// At most this many doubles of partial sums for the parallel blocks.
constexpr std::uint64_t partialBudget = std::uint64_t(1) << 20;
constexpr std::uint64_t maxBlocks = 1024;
// Octants smaller than this are not worth waking a team for.
constexpr std::size_t parallelOctant = std::size_t(1) << 16;
// Rows with fewer centres than this are summed by kernel parts instead.
constexpr std::int64_t shortRow = 32;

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

std::string extentsText(std::int64_t Z, std::int64_t Y, std::int64_t X) {
    return "(" + std::to_string(Z) + ", " + std::to_string(Y) + ", " + std::to_string(X) + ")";
}

[[noreturn]] void refuseRowCount(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                                 const std::string& available) {
    throw std::invalid_argument("output asks for " + std::to_string(rowCount) + " rows, but a field of shape " +
                                extentsText(Z, Y, X) + " has " + available +
                                " distinct offset lengths; pass fewer rows");
}

std::int64_t centreCount(std::int64_t extent, std::int64_t halfSize, std::uint64_t step) {
    const std::int64_t span = extent - 2 * halfSize;
    return span <= 0 ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(span) - 1) / step) + 1;
}

// Sum over the n centres (spaced step apart) and the m offsets of one shell of
// the float32 products of centre and partner, widened to float64. The terms
// go to fixed lanes: entry parity × (centre index mod 4) for the centres up to
// a multiple of 4, one tail per parity for the rest, all combined in a fixed
// order. The vector form and the scalar form add the same lanes in the same
// order, so the result depends on nothing but the data.
double shellProductSum(const float* centres, const std::int64_t* offsets, std::int64_t m, std::int64_t n,
                       std::uint64_t step) {
    const std::int64_t vectorEnd = n & ~std::int64_t(3);
#if defined(__SSE2__)
    if (step == 1) {
        __m128d lanes0Low = _mm_setzero_pd(), lanes0High = _mm_setzero_pd();
        __m128d lanes1Low = _mm_setzero_pd(), lanes1High = _mm_setzero_pd();
        double tail0 = 0.0, tail1 = 0.0;
        std::int64_t e = 0;
        for (; e + 2 <= m; e += 2) {
            const float* partners0 = centres + offsets[e];
            const float* partners1 = centres + offsets[e + 1];
            for (std::int64_t i = 0; i < vectorEnd; i += 4) {
                const __m128 centre = _mm_loadu_ps(centres + i);
                const __m128 products0 = _mm_mul_ps(centre, _mm_loadu_ps(partners0 + i));
                const __m128 products1 = _mm_mul_ps(centre, _mm_loadu_ps(partners1 + i));
                lanes0Low = _mm_add_pd(lanes0Low, _mm_cvtps_pd(products0));
                lanes0High = _mm_add_pd(lanes0High, _mm_cvtps_pd(_mm_movehl_ps(products0, products0)));
                lanes1Low = _mm_add_pd(lanes1Low, _mm_cvtps_pd(products1));
                lanes1High = _mm_add_pd(lanes1High, _mm_cvtps_pd(_mm_movehl_ps(products1, products1)));
            }
            for (std::int64_t i = vectorEnd; i < n; ++i) {
                tail0 += static_cast<double>(centres[i] * partners0[i]);
                tail1 += static_cast<double>(centres[i] * partners1[i]);
            }
        }
        if (e < m) {
            const float* partners0 = centres + offsets[e];
            for (std::int64_t i = 0; i < vectorEnd; i += 4) {
                const __m128 products0 = _mm_mul_ps(_mm_loadu_ps(centres + i), _mm_loadu_ps(partners0 + i));
                lanes0Low = _mm_add_pd(lanes0Low, _mm_cvtps_pd(products0));
                lanes0High = _mm_add_pd(lanes0High, _mm_cvtps_pd(_mm_movehl_ps(products0, products0)));
            }
            for (std::int64_t i = vectorEnd; i < n; ++i) {
                tail0 += static_cast<double>(centres[i] * partners0[i]);
            }
        }
        double low[2], high[2];
        _mm_storeu_pd(low, _mm_add_pd(lanes0Low, lanes1Low));
        _mm_storeu_pd(high, _mm_add_pd(lanes0High, lanes1High));
        return ((low[0] + low[1]) + (high[0] + high[1])) + (tail0 + tail1);
    }
#endif
    double lanes[2][4] = {};
    double tails[2] = {};
    for (std::int64_t e = 0; e < m; ++e) {
        const float* partners = centres + offsets[e];
        double* entryLanes = lanes[e & 1];
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint64_t at = static_cast<std::uint64_t>(i) * step;
            const double product = static_cast<double>(centres[at] * partners[at]);
            if (i < vectorEnd) {
                entryLanes[i & 3] += product;
            } else {
                tails[e & 1] += product;
            }
        }
    }
    return (((lanes[0][0] + lanes[1][0]) + (lanes[0][1] + lanes[1][1])) +
            ((lanes[0][2] + lanes[1][2]) + (lanes[0][3] + lanes[1][3]))) +
           (tails[0] + tails[1]);
}

// shellSums[s] = sum over blocks, in block order, of partials[block][s].
void combinePartials(const std::vector<double>& partials, std::uint64_t blocks, std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    std::fill(shellSums.begin(), shellSums.end(), 0.0);
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const double* partial = &partials[static_cast<std::size_t>(block) * shellCount];
        for (std::size_t shell = 0; shell < shellCount; ++shell) {
            shellSums[shell] += partial[shell];
        }
    }
}

// Sum over all centre rows, in order, of the products of their n centres with
// the partners at one offset: lanes (centre index mod 4) up to a multiple of
// 4 and a tail, combined in a fixed order; the vector and scalar forms agree.
template <typename RowStart>
double entrySumOverRows(RowStart rowStart, std::int64_t nz, std::int64_t ny, std::int64_t n, std::uint64_t step,
                        std::int64_t offset) {
    const std::int64_t vectorEnd = n & ~std::int64_t(3);
#if defined(__SSE2__)
    if (step == 1) {
        __m128d lanesLow = _mm_setzero_pd(), lanesHigh = _mm_setzero_pd();
        double tail = 0.0;
        for (std::int64_t iz = 0; iz < nz; ++iz) {
            for (std::int64_t iy = 0; iy < ny; ++iy) {
                const float* centres = rowStart(iz, iy);
                const float* partners = centres + offset;
                for (std::int64_t i = 0; i < vectorEnd; i += 4) {
                    const __m128 products = _mm_mul_ps(_mm_loadu_ps(centres + i), _mm_loadu_ps(partners + i));
                    lanesLow = _mm_add_pd(lanesLow, _mm_cvtps_pd(products));
                    lanesHigh = _mm_add_pd(lanesHigh, _mm_cvtps_pd(_mm_movehl_ps(products, products)));
                }
                for (std::int64_t i = vectorEnd; i < n; ++i) {
                    tail += static_cast<double>(centres[i] * partners[i]);
                }
            }
        }
        double low[2], high[2];
        _mm_storeu_pd(low, lanesLow);
        _mm_storeu_pd(high, lanesHigh);
        return ((low[0] + low[1]) + (high[0] + high[1])) + tail;
    }
#endif
    double lanes[4] = {};
    double tail = 0.0;
    for (std::int64_t iz = 0; iz < nz; ++iz) {
        for (std::int64_t iy = 0; iy < ny; ++iy) {
            const float* centres = rowStart(iz, iy);
            const float* partners = centres + offset;
            for (std::int64_t i = 0; i < n; ++i) {
                const std::uint64_t at = static_cast<std::uint64_t>(i) * step;
                const double product = static_cast<double>(centres[at] * partners[at]);
                if (i < vectorEnd) {
                    lanes[i & 3] += product;
                } else {
                    tail += product;
                }
            }
        }
    }
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + tail;
}

// Blocked scheme for rows of many centres: chunks of centre rows, grouped into
// at most maxBlocks blocks by their index alone. Each block sums its chunks in
// order, shell by shell, into its own partial sums; the blocks are combined in
// block order.
template <typename RowStart>
void accumulateByCentreBlocks(RowStart rowStart, std::int64_t nz, std::int64_t ny, std::int64_t nx, std::uint64_t step,
                              const std::vector<std::int32_t>& entryShells, const std::vector<std::int64_t>& runOffsets,
                              const std::vector<std::int64_t>& runStarts, int teamSize, std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    // Offsets regrouped by shell, box order kept within each shell.
    std::vector<std::int64_t> shellStarts(shellCount + 1, 0);
    for (const std::int32_t shell : entryShells) {
        ++shellStarts[static_cast<std::size_t>(shell) + 1];
    }
    for (std::size_t shell = 0; shell < shellCount; ++shell) {
        shellStarts[shell + 1] += shellStarts[shell];
    }
    std::vector<std::int64_t> shellOffsets(entryShells.size());
    std::vector<std::int64_t> next(shellStarts.begin(), shellStarts.end() - 1);
    for (std::size_t run = 0; run + 1 < runStarts.size(); ++run) {
        for (std::int64_t e = runStarts[run]; e < runStarts[run + 1]; ++e) {
            const auto shell = static_cast<std::size_t>(entryShells[static_cast<std::size_t>(e)]);
            shellOffsets[static_cast<std::size_t>(next[shell]++)] = runOffsets[run] + (e - runStarts[run]);
        }
    }

    const std::int64_t chunksPerRow = (nx + chunkCentres - 1) / chunkCentres;
    const auto units = static_cast<std::uint64_t>(nz * ny * chunksPerRow);
    const std::uint64_t blockCap =
        std::min(units, std::max<std::uint64_t>(1, std::min<std::uint64_t>(maxBlocks, partialBudget / shellCount)));
    const std::uint64_t unitsPerBlock = (units + blockCap - 1) / blockCap;
    const std::uint64_t blocks = (units + unitsPerBlock - 1) / unitsPerBlock;
    std::vector<double> partials(static_cast<std::size_t>(blocks) * shellCount, 0.0);

#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1)
    for (std::uint64_t block = 0; block < blocks; ++block) {
        double* partial = &partials[static_cast<std::size_t>(block) * shellCount];
        const std::uint64_t lastUnit = std::min(units, (block + 1) * unitsPerBlock);
        for (std::uint64_t unit = block * unitsPerBlock; unit < lastUnit; ++unit) {
            const auto rowIndex = static_cast<std::int64_t>(unit / static_cast<std::uint64_t>(chunksPerRow));
            const std::int64_t chunk = static_cast<std::int64_t>(unit % static_cast<std::uint64_t>(chunksPerRow));
            const std::int64_t firstCentre = chunk * chunkCentres;
            const std::int64_t n = std::min(chunkCentres, nx - firstCentre);
            const float* centres = rowStart(rowIndex / ny, rowIndex % ny) + firstCentre * static_cast<std::int64_t>(step);
            for (std::size_t shell = 0; shell < shellCount; ++shell) {
                const std::int64_t first = shellStarts[shell];
                partial[shell] += shellProductSum(centres, shellOffsets.data() + first, shellStarts[shell + 1] - first,
                                                  n, step);
            }
        }
    }
    combinePartials(partials, blocks, shellSums);
}

// Blocked scheme for rows of few centres, where a large kernel dominates: the
// kernel's runs are cut into at most maxBlocks parts of similar size, fixed by
// the kernel alone. Each part sums, entry by entry in box order, the products
// over all centres into its own partial sums; the parts are combined in order.
template <typename RowStart>
void accumulateByKernelParts(RowStart rowStart, std::int64_t nz, std::int64_t ny, std::int64_t nx, std::uint64_t step,
                             const std::vector<std::int32_t>& entryShells, const std::vector<std::int64_t>& runOffsets,
                             const std::vector<std::int64_t>& runStarts, int teamSize, std::vector<double>& shellSums) {
    const std::size_t shellCount = shellSums.size();
    const std::size_t runCount = runOffsets.size();
    const std::uint64_t partCap = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({maxBlocks, partialBudget / shellCount, static_cast<std::uint64_t>(runCount)}));
    const auto entries = static_cast<std::uint64_t>(entryShells.size());
    std::vector<std::size_t> partRuns{0};
    for (std::size_t run = 0; run < runCount; ++run) {
        // A part ends once it holds its share of the entries.
        const auto reached = static_cast<std::uint64_t>(runStarts[run + 1]);
        if (reached * partCap >= entries * partRuns.size() || run + 1 == runCount) {
            partRuns.push_back(run + 1);
        }
    }
    const std::size_t parts = partRuns.size() - 1;
    std::vector<double> partials(parts * shellCount, 0.0);

#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1)
    for (std::size_t part = 0; part < parts; ++part) {
        double* partial = &partials[part * shellCount];
        for (std::size_t run = partRuns[part]; run < partRuns[part + 1]; ++run) {
            const std::int64_t first = runStarts[run];
            for (std::int64_t e = first; e < runStarts[run + 1]; ++e) {
                partial[entryShells[static_cast<std::size_t>(e)]] +=
                    entrySumOverRows(rowStart, nz, ny, nx, step, runOffsets[run] + (e - first));
            }
        }
    }
    combinePartials(partials, parts, shellSums);
}

}  // namespace

float offsetLength(std::uint64_t sumOfSquares) {
    return static_cast<float>(std::pow(static_cast<double>(sumOfSquares), 0.5));
}

void buildDistanceShells(std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t rowCount,
                         std::int64_t& searchRadius, std::vector<float>& distanceShells,
                         std::array<std::int64_t, 3>& kernelHalfSize, std::int64_t& kernelRadius) {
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
    searchRadius = r;
    distanceShells = std::move(lengths);
    kernelHalfSize = {std::min(Z - 1, r), std::min(Y - 1, r), std::min(X - 1, r)};
    kernelRadius = std::max({kernelHalfSize[0], kernelHalfSize[1], kernelHalfSize[2]});
}

void buildShellIndexKernel(const std::vector<float>& distanceShells, const std::array<std::int64_t, 3>& kernelHalfSize,
                           std::int64_t kernelRadius, std::int64_t Y, std::int64_t X, std::size_t shellLimit,
                           int teamSize, std::vector<std::int32_t>& entryShells, std::vector<std::int64_t>& runOffsets,
                           std::vector<std::int64_t>& runStarts) {
    const std::int64_t hz = kernelHalfSize[0], hy = kernelHalfSize[1], hx = kernelHalfSize[2];
    const float limit = static_cast<float>(kernelRadius);
    const std::int64_t octantRow = hx + 1;

    // Shell of every offset of the non-negative octant (−1 beyond the radius);
    // the other octants mirror it, since a length ignores signs.
    // reach holds, per octant row, the last x with a kept entry (−1 for none).
    std::vector<std::int32_t> octant(static_cast<std::size_t>((hz + 1) * (hy + 1) * octantRow));
    std::vector<std::int64_t> reach(static_cast<std::size_t>((hz + 1) * (hy + 1)), -1);
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (octant.size() > parallelOctant)
    for (std::int64_t i = 0; i <= hz; ++i) {
        for (std::int64_t j = 0; j <= hy; ++j) {
            const auto rowIndex = static_cast<std::size_t>(i * (hy + 1) + j);
            std::int32_t* row = &octant[rowIndex * static_cast<std::size_t>(octantRow)];
            const auto base = static_cast<std::uint64_t>(i * i + j * j);
            for (std::int64_t k = 0; k <= hx; ++k) {
                const float length = offsetLength(base + static_cast<std::uint64_t>(k * k));
                row[k] = -1;
                if (length <= limit) {
                    const auto found = std::lower_bound(distanceShells.begin(), distanceShells.end(), length);
                    row[k] = static_cast<std::int32_t>(found - distanceShells.begin());
                }
                if (row[k] >= 0 && static_cast<std::size_t>(row[k]) < shellLimit) {
                    reach[rowIndex] = k;
                }
            }
        }
    }

    entryShells.clear();
    runOffsets.clear();
    runStarts.clear();
    for (std::int64_t dz = -hz; dz <= hz; ++dz) {
        for (std::int64_t dy = -hy; dy <= hy; ++dy) {
            const auto rowIndex = static_cast<std::size_t>(std::abs(dz) * (hy + 1) + std::abs(dy));
            const std::int32_t* row = &octant[rowIndex * static_cast<std::size_t>(octantRow)];
            const std::int64_t rowReach = reach[rowIndex];
            bool inRun = false;
            for (std::int64_t dx = -rowReach; dx <= rowReach; ++dx) {
                const std::int32_t shell = row[std::abs(dx)];
                if (shell < 0 || static_cast<std::size_t>(shell) >= shellLimit) {
                    inRun = false;
                    continue;
                }
                if (!inRun) {
                    runOffsets.push_back((dz * Y + dy) * X + dx);
                    runStarts.push_back(static_cast<std::int64_t>(entryShells.size()));
                    inRun = true;
                }
                entryShells.push_back(shell);
            }
        }
    }
    runStarts.push_back(static_cast<std::int64_t>(entryShells.size()));
}

void accumulateShellProducts(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, std::uint64_t step,
                             const std::array<std::int64_t, 3>& kernelHalfSize,
                             const std::vector<std::int32_t>& entryShells, const std::vector<std::int64_t>& runOffsets,
                             const std::vector<std::int64_t>& runStarts, bool ordered, int teamSize,
                             std::vector<double>& shellSums, std::vector<std::uint64_t>& shellCounts) {
    const std::int64_t hz = kernelHalfSize[0], hy = kernelHalfSize[1], hx = kernelHalfSize[2];
    const std::int64_t nz = centreCount(Z, hz, step), ny = centreCount(Y, hy, step), nx = centreCount(X, hx, step);
    const std::size_t runCount = runOffsets.size();
    if (nz == 0 || ny == 0 || nx == 0 || runCount == 0) {
        return;
    }

    // Every centre sees the same kernel, so counts are multiplicities times centres.
    for (const std::int32_t shell : entryShells) {
        ++shellCounts[static_cast<std::size_t>(shell)];
    }
    const auto centres = static_cast<std::uint64_t>(nz) * static_cast<std::uint64_t>(ny) * static_cast<std::uint64_t>(nx);
    for (std::uint64_t& count : shellCounts) {
        count *= centres;
    }

    const std::int64_t stride = static_cast<std::int64_t>(step);
    auto rowStart = [&](std::int64_t iz, std::int64_t iy) {
        return field + ((hz + iz * stride) * Y + hy + iy * stride) * X + hx;
    };

    if (ordered) {
        double* sums = shellSums.data();
        const std::int32_t* shells = entryShells.data();
        for (std::int64_t iz = 0; iz < nz; ++iz) {
            for (std::int64_t iy = 0; iy < ny; ++iy) {
                const float* row = rowStart(iz, iy);
                for (std::int64_t ix = 0; ix < nx; ++ix) {
                    const float* centre = row + ix * stride;
                    const float fc = *centre;
                    for (std::size_t run = 0; run < runCount; ++run) {
                        const float* voxels = centre + runOffsets[run];
                        const std::int64_t first = runStarts[run], length = runStarts[run + 1] - first;
                        const std::int32_t* runShells = shells + first;
                        std::int64_t e = 0;
#if defined(__SSE2__)
                        // Four products at once; the additions stay one by one, in order.
                        const __m128 centreValue = _mm_set1_ps(fc);
                        for (; e + 4 <= length; e += 4) {
                            const __m128 products = _mm_mul_ps(_mm_loadu_ps(voxels + e), centreValue);
                            const __m128d low = _mm_cvtps_pd(products);
                            const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(products, products));
                            sums[runShells[e]] += _mm_cvtsd_f64(low);
                            sums[runShells[e + 1]] += _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
                            sums[runShells[e + 2]] += _mm_cvtsd_f64(high);
                            sums[runShells[e + 3]] += _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
                        }
#endif
                        for (; e < length; ++e) {
                            sums[runShells[e]] += static_cast<double>(voxels[e] * fc);
                        }
                    }
                }
            }
        }
        return;
    }

    if (nx < shortRow) {
        accumulateByKernelParts(rowStart, nz, ny, nx, step, entryShells, runOffsets, runStarts, teamSize, shellSums);
    } else {
        accumulateByCentreBlocks(rowStart, nz, ny, nx, step, entryShells, runOffsets, runStarts, teamSize, shellSums);
    }
}

void computeCorrelationFunction(const float* field, std::int64_t Z, std::int64_t Y, std::int64_t X, double* table,
                                std::uint64_t rowCount, std::uint32_t step, std::uint32_t threadCount) {
    if (step == 0) {
        throw std::invalid_argument("step must be at least 1, got 0");
    }
    if (Z < 1 || Y < 1 || X < 1) {
        throw std::invalid_argument("field must not have an empty axis, got shape " + extentsText(Z, Y, X));
    }

    std::int64_t searchRadius = 0, kernelRadius = 0;
    std::vector<float> distanceShells;
    std::array<std::int64_t, 3> kernelHalfSize{};
    buildDistanceShells(Z, Y, X, rowCount, searchRadius, distanceShells, kernelHalfSize, kernelRadius);

    // One thread keeps the loop order of the sums; any other count takes the
    // blocked scheme, whose result is the same for every team size, so the
    // team can be capped at what the machine runs.
    const int requested = threadCount == 0 ? omp_get_max_threads()
                                           : static_cast<int>(std::min<std::uint32_t>(threadCount, INT_MAX));
    const bool ordered = requested <= 1;
    const int teamSize = std::max(1, std::min(requested, omp_get_num_procs()));

    // Shells from rowCount on are never reported, so they are not accumulated.
    const auto reported = static_cast<std::size_t>(rowCount);
    std::vector<double> shellSums(reported, 0.0);
    std::vector<std::uint64_t> shellCounts(reported, 0);
    const std::int64_t hz = kernelHalfSize[0], hy = kernelHalfSize[1], hx = kernelHalfSize[2];
    if (reported > 0 && Z > 2 * hz && Y > 2 * hy && X > 2 * hx) {
        std::vector<std::int32_t> entryShells;
        std::vector<std::int64_t> runOffsets, runStarts;
        buildShellIndexKernel(distanceShells, kernelHalfSize, kernelRadius, Y, X, reported, teamSize, entryShells,
                              runOffsets, runStarts);
        accumulateShellProducts(field, Z, Y, X, step, kernelHalfSize, entryShells, runOffsets, runStarts, ordered,
                                teamSize, shellSums, shellCounts);
    }

    for (std::size_t j = 0; j < reported; ++j) {
        const double divisor = static_cast<double>(static_cast<float>(shellCounts[j]));
        table[2 * j] = static_cast<double>(distanceShells[j]);
        table[2 * j + 1] = shellSums[j] / divisor;
    }
}

}  // namespace lithoscope
