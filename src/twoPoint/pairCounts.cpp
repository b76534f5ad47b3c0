#include "twoPoint/pairCounts.h"

#include "common/cpuFeatures.h"
#include "common/distanceShells.h"
#include "common/portableBitCount.h"
#include "common/teamWork.h"
#include "twoPoint/maskPairs.h"
#include "twoPoint/pairCountKernels.h"
#include "twoPoint/pairCountRows.h"
#include "twoPoint/pairTransform.h"
#include "twoPoint/phasePlanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Layout and order. The phase (and the mask) are packed once into bit rows
// along x. Work items are (partner plane z', band of centre rows, dx): an
// item shifts the band's partner rows of plane z' by dx into a private plane
// (zero rows above and below the volume, the owned x range masked in), and
// then every (dz, dy) of the item's rows is one contiguous run of words: the
// centre rows of plane z' − dz against the private rows displaced by dy.
// Offsets that share a row (the signs of dz and dy) share the loads of one
// run. When the owned box is the whole volume, (x, x + d) and (x + d, x) are
// the same pair, so only one of d and −d is counted and doubled. Every count
// is an exact integer: no split over threads or kernels changes a result.

namespace lithoscope {

namespace {

using pairCountKernels::Count;
using pairCountKernels::Run;

Count chosenKernel() {
    if (isaLevelUsable(IsaLevel::avx2)) {
        return pairCountKernels::countAvx2;
    }
    if (isaLevelUsable(IsaLevel::popcount)) {
        return pairCountKernels::countPopcount;
    }
    return pairCountKernels::countPortable;
}

// Whether (x, x + d) and (x + d, x) are both counted: when the owned box is
// the whole volume and both voxels are of one phase, so that d and −d have
// the same count.
bool isSymmetric(const PhaseSelection& selection, const OwnedBox& box, const PairOptions& options) {
    return box.isWhole(selection.image) && options.second == nullptr;
}

std::uint64_t setBits(const PackedWords& words, std::int64_t count) {
    std::uint64_t total = 0;
    for (std::int64_t w = 0; w < count; ++w) {
        total += static_cast<std::uint64_t>(__builtin_popcountll(words.data()[w]));
    }
    return total;
}

// Pairs without a mask when they wrap around: every voxel of the owned box
// has a partner at every offset of the row.
void countPeriodicPairs(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach, const OwnedBox& box,
                        std::vector<std::uint64_t>& pairs) {
    const std::uint64_t owned = static_cast<std::uint64_t>(box.hi[0] - box.lo[0]) *
                                static_cast<std::uint64_t>(box.hi[1] - box.lo[1]) *
                                static_cast<std::uint64_t>(box.hi[2] - box.lo[2]);
    for (const LagMagnitude& m : lagMagnitudes(rows, reach)) {
        pairs[static_cast<std::size_t>(m.row)] += owned * static_cast<std::uint64_t>(lagSigns(m, false));
    }
}

// The correlations of the transform path, when it is forced or estimated to
// be faster than the direct count of `directWords` word operations per
// correlation: the phase pairs and, with a mask, the mask's. Returns false,
// counting nothing, otherwise.
bool countByTransform(const PhasePlanes& planes, const PhasePlanes* second, const OffsetRows& rows,
                      const std::array<std::int64_t, 3>& reach, const OwnedBox& box, bool whole,
                      const PairOptions& options, double directWords, int team, StopSignal& stop,
                      PairCountTable& table) {
    if (options.path == PairPath::direct && !options.periodic) {
        return false;
    }
    const std::array<std::int64_t, 3> extent{planes.Z, planes.Y, planes.X};
    const std::int64_t words = planes.Z * planes.Y * planes.rowWords;
    const bool masked = !planes.inside.empty();
    BitCorrelation phase;
    phase.centres = planes.phase.data();
    phase.partners = second != nullptr ? second->phase.data() : planes.phase.data();
    phase.extent = extent;
    phase.rowWords = planes.rowWords;
    phase.box = box;
    phase.periodic = options.periodic;
    phase.symmetric = whole && second == nullptr;
    phase.largest = std::min(planes.phaseVoxels, second != nullptr ? second->phaseVoxels : planes.phaseVoxels);
    BitCorrelation inside = phase;
    if (masked) {
        inside.centres = inside.partners = planes.inside.data();
        inside.symmetric = whole;
        inside.largest = setBits(planes.inside, words);
    }
    const IsaLevel level = chosenIsaLevel();
    const double voxels = double(extent[0]) * double(extent[1]) * double(extent[2]);
    // At most twice the image as float32 in all, the bit planes included.
    const double planeBytes = 8.0 * double(words) * (masked ? 2 : 1) * (second != nullptr ? 2 : 1);
    const double budget = std::max(0.0, 8.0 * voxels - planeBytes);
    const std::size_t lagCount = transformLagCount(rows, reach, phase.symmetric);
    const std::uint64_t largest = std::max(phase.largest, inside.largest);
    PairTransformPlan plan = planPairTransform(extent, reach, options.periodic, lagCount, largest,
                                               static_cast<std::uint64_t>(budget), level, team, options.leastModuli);
    if (!plan.usable && (options.periodic || options.path == PairPath::transform)) {
        // Small images with long reaches: their lag tables alone may pass the bound.
        plan = planPairTransform(extent, reach, options.periodic, lagCount, largest, ~std::uint64_t(0) >> 1, level,
                                 team, options.leastModuli);
    }
    const int correlations = masked ? 2 : 1;
    if (!plan.usable || (options.path == PairPath::chosen && !options.periodic &&
                         plan.seconds * correlations >= directPairSeconds(directWords, correlations, level, team))) {
        return false;
    }
    addTransformPairs(phase, rows, reach, plan, level, team, stop, table.phasePairs);
    if (masked && !stop.stopped()) {
        addTransformPairs(inside, rows, reach, plan, level, team, stop, table.pairs);
    }
    return true;
}

// Bits b … b + 63 of a row of `words` words (zero outside it).
inline std::uint64_t bitsAt(const std::uint64_t* row, std::int64_t words, std::int64_t b) {
    const std::int64_t q = b >> 6;  // floor, also for negative b
    const unsigned r = static_cast<unsigned>(b & 63);
    const std::uint64_t low = q >= 0 && q < words ? row[q] : 0;
    if (r == 0) {
        return low;
    }
    const std::uint64_t high = q + 1 >= 0 && q + 1 < words ? row[q + 1] : 0;
    return (low >> r) | (high << (64 - r));
}

// Pairs without a mask: per axis, the voxels of the owned range whose partner
// lies in the volume, for +d and −d together.
void countUnmaskedPairs(const OffsetRows& rows, const std::array<std::int64_t, 3>& reach, const std::array<std::int64_t, 3>& n,
                        const OwnedBox& box, std::vector<std::uint64_t>& pairs) {
    const auto both = [&](int a, std::int64_t d) {
        return overlap(box.lo[a], box.hi[a], n[a], d) + (d == 0 ? 0 : overlap(box.lo[a], box.hi[a], n[a], -d));
    };
    for (std::int64_t adz = 0; adz <= reach[0] && !rows.past(adz, 0, 0); ++adz) {
        for (std::int64_t ady = 0; ady <= reach[1] && !rows.past(adz, ady, 0); ++ady) {
            for (std::int64_t adx = 0; adx <= reach[2] && !rows.past(adz, ady, adx); ++adx) {
                const std::int64_t row = rows.row(adz, ady, adx);
                if (row >= 0) {
                    pairs[static_cast<std::size_t>(row)] +=
                        static_cast<std::uint64_t>(both(0, adz)) * static_cast<std::uint64_t>(both(1, ady)) *
                        static_cast<std::uint64_t>(both(2, adx));
                }
            }
        }
    }
}

void countPairs(const PhaseSelection& selection, const OffsetRows& rows, std::array<std::int64_t, 3> reach,
                std::size_t rowCount, const OwnedBox& box, int team, StopSignal& stop, PairCountTable& table,
                const PairOptions& options) {
    table.phasePairs.assign(rowCount, 0);
    table.pairs.assign(rowCount, 0);
    const std::array<std::int64_t, 3> n = selection.image.extent;
    const std::array<std::int64_t, 3> within = options.offsetsWithin(selection.image);
    for (int a = 0; a < 3; ++a) {
        reach[a] = std::min({reach[a], n[a] - 1, within[a] - 1});
        if (box.lo[a] < 0 || box.hi[a] > n[a] || box.lo[a] >= box.hi[a]) {
            return;
        }
    }
    const bool masked = selection.mask != nullptr;
    if (!masked && options.periodic) {
        countPeriodicPairs(rows, reach, box, table.pairs);
    } else if (!masked) {
        countUnmaskedPairs(rows, reach, n, box, table.pairs);
    }
    const bool symmetric = isSymmetric(selection, box, options);
    // A team for a short call costs more to wake than its work: about a
    // million voxels to pack or four million words to count per thread. Both
    // run on the larger of the two teams.
    const double voxels = double(n[0]) * double(n[1]) * double(n[2]);
    const double ownedWords = double(box.hi[0] - box.lo[0]) * double(box.hi[1] - box.lo[1]) * double((n[2] + 63) / 64);
    const double directWords = bitPlaneWork(rows, reach, symmetric, ownedWords);
    const int fullTeam = team;
    const double work = std::max(voxels / double(1 << 20), directWords / double(1 << 22));
    team = static_cast<int>(std::max(1.0, std::min(double(team), work)));
    PhasePlanes planes, secondPlanes;
    packPhasePlanes(selection, team, stop, planes);
    if (options.second != nullptr && !stop.stopped()) {
        packPhasePlanes(*options.second, team, stop, secondPlanes);
    }
    if (stop.stopped()) {
        return;
    }
    if (countByTransform(planes, options.second != nullptr ? &secondPlanes : nullptr, rows, reach, box,
                         box.isWhole(selection.image),
                         options, directWords, fullTeam, stop, table)) {
        return;
    }
    const PhasePlanes& partnerPlanes = options.second != nullptr ? secondPlanes : planes;
    const std::int64_t Y = n[1], W = planes.rowWords;
    const std::int64_t bandRows = std::min(box.hi[1] - box.lo[1], std::max<std::int64_t>(8, 2048 / W));
    const std::int64_t bands = (box.hi[1] - box.lo[1] + bandRows - 1) / bandRows;
    const std::int64_t zFirst = std::max<std::int64_t>(0, box.lo[0] - reach[0]);
    const std::int64_t zLast = std::min(n[0], box.hi[0] + reach[0]);
    const std::int64_t dxFirst = symmetric ? 0 : -reach[2];
    const std::int64_t dxCount = reach[2] - dxFirst + 1;
    const std::int64_t items = (zLast - zFirst) * bands * dxCount;
    const std::int64_t privateRows = bandRows + 2 * reach[1];
    const bool xWhole = box.lo[2] == 0 && box.hi[2] == n[2];
    std::vector<std::uint64_t> ownedX(static_cast<std::size_t>(W), 0);
    for (std::int64_t x = box.lo[2]; x < box.hi[2]; ++x) {
        ownedX[static_cast<std::size_t>(x >> 6)] |= std::uint64_t(1) << (x & 63);
    }
    // Private sums per thread while they stay small, shared atomic ones beyond.
    const bool privateSums = rowCount * static_cast<std::size_t>(team) * 16 <= (std::size_t(16) << 20);
    std::vector<std::uint64_t> threadSums(privateSums ? rowCount * 2 * static_cast<std::size_t>(team) : 0, 0);
    const Count count = chosenKernel();
    // A mask of few runs per row counts faster by its runs: a pair of runs
    // costs about as much as 25 words.
    // A mask of few runs per row counts faster by its runs.
    const bool insideByBits =
        masked && !countMaskPairsByRuns(planes, rows, reach, box, symmetric, team, stop,
                                        privateSums ? threadSums.data() : nullptr, table.pairs);
    if (stop.stopped()) {
        return;
    }

    runTeam(team, [&](TeamMember& member) {
        const int thread = member.index();
        std::uint64_t* sums = privateSums ? threadSums.data() + rowCount * 2 * static_cast<std::size_t>(thread) : nullptr;
        const auto add = [&](std::int64_t row, std::uint64_t phaseCount, std::uint64_t insideCount) {
            if (sums != nullptr) {
                sums[2 * row] += phaseCount;
                sums[2 * row + 1] += insideCount;
            } else {
                __atomic_fetch_add(&table.phasePairs[static_cast<std::size_t>(row)], phaseCount, __ATOMIC_RELAXED);
                __atomic_fetch_add(&table.pairs[static_cast<std::size_t>(row)], insideCount, __ATOMIC_RELAXED);
            }
        };
        PackedWords shiftedPhase(privateRows * W), shiftedInside(insideByBits ? privateRows * W : 0);
        member.forEachNoWait(items, 1, [&](std::int64_t item) {
            if (stop.stopRequested()) {
                return;
            }
            const std::int64_t dx = dxFirst + item % dxCount, adx = dx < 0 ? -dx : dx;
            const std::int64_t band = item / dxCount % bands, zp = zFirst + item / dxCount / bands;
            const std::int64_t first = box.lo[1] + band * bandRows, last = std::min(box.hi[1], first + bandRows);
            const std::int64_t runWords = (last - first) * W;
            // Private rows first − reach … last + reach of plane zp, read dx further along x.
            const auto shift = [&](const PackedWords& packed, PackedWords& out) {
                for (std::int64_t r = 0; r < last - first + 2 * reach[1]; ++r) {
                    const std::int64_t y = first - reach[1] + r;
                    std::uint64_t* target = out.data() + r * W;
                    if (y < 0 || y >= Y) {
                        std::memset(target, 0, static_cast<std::size_t>(W) * sizeof(std::uint64_t));
                        continue;
                    }
                    const std::uint64_t* source = packed.data() + (zp * Y + y) * W;
                    for (std::int64_t w = 0; w < W; ++w) {
                        const std::uint64_t bits = bitsAt(source, W, 64 * w + dx);
                        target[w] = xWhole ? bits : bits & ownedX[static_cast<std::size_t>(w)];
                    }
                }
            };
            shift(partnerPlanes.phase, shiftedPhase);
            if (insideByBits) {
                shift(planes.inside, shiftedInside);
            }
            for (std::int64_t adz = 0; adz <= reach[0] && !rows.past(adz, 0, adx); ++adz) {
                // One of d and −d when symmetric: dx > 0, or dx = 0 and dz > 0, or dx = dz = 0 and dy ≥ 0.
                Run phaseRun{{nullptr, nullptr}, {nullptr, nullptr}, 0, 0};
                Run insideRun = phaseRun;
                const int dzSigns = adz == 0 || (symmetric && dx == 0) ? 1 : 2;
                for (int sign = 0; sign < dzSigns; ++sign) {
                    const std::int64_t z = zp - (sign == 0 ? adz : -adz);
                    if (z >= box.lo[0] && z < box.hi[0]) {
                        phaseRun.centres[phaseRun.centreCount++] = planes.phaseRow(z, first);
                        if (insideByBits) {
                            insideRun.centres[insideRun.centreCount++] = planes.insideRow(z, first);
                        }
                    }
                }
                if (phaseRun.centreCount == 0) {
                    continue;
                }
                for (std::int64_t ady = 0; ady <= reach[1] && !rows.past(adz, ady, adx); ++ady) {
                    const std::int64_t row = rows.row(adz, ady, adx);
                    if (row < 0) {
                        continue;
                    }
                    const bool zero = adz == 0 && ady == 0 && dx == 0;
                    const int dySigns = ady == 0 || (symmetric && dx == 0 && adz == 0) ? 1 : 2;
                    phaseRun.partnerCount = insideRun.partnerCount = dySigns;
                    for (int sign = 0; sign < dySigns; ++sign) {
                        const std::int64_t at = ((sign == 0 ? ady : -ady) + reach[1]) * W;
                        phaseRun.partners[sign] = shiftedPhase.data() + at;
                        if (insideByBits) {
                            insideRun.partners[sign] = shiftedInside.data() + at;
                        }
                    }
                    const std::uint64_t weight = symmetric && !zero ? 2 : 1;
                    add(row, weight * count(phaseRun, runWords), insideByBits ? weight * count(insideRun, runWords) : 0);
                }
            }
        });
    });
    if (stop.stopped()) {
        return;
    }
    if (privateSums) {
        for (int thread = 0; thread < team; ++thread) {
            const std::uint64_t* sums = threadSums.data() + rowCount * 2 * static_cast<std::size_t>(thread);
            for (std::size_t row = 0; row < rowCount; ++row) {
                table.phasePairs[row] += sums[2 * row];
                table.pairs[row] += sums[2 * row + 1];
            }
        }
    }
}

}  // namespace

namespace pairCountKernels {

std::uint64_t countPortable(const Run& run, std::int64_t words) {
    std::uint64_t total = 0;
    for (std::int64_t w = 0; w < words; ++w) {
        for (int i = 0; i < run.centreCount; ++i) {
            for (int j = 0; j < run.partnerCount; ++j) {
                total += portableBitCount(run.centres[i][w] & run.partners[j][w]);
            }
        }
    }
    return total;
}

}  // namespace pairCountKernels

void countRadialPairs(const PhaseSelection& selection, double maxDistance, const OwnedBox& box, int team,
                      StopSignal& stop, PairCountTable& table, const PairOptions& options) {
    const std::array<std::int64_t, 3> n = options.offsetsWithin(selection.image);
    // Every offset of length ≤ maxDistance has components ≤ ⌊maxDistance⌋,
    // and its sum of squares is below this bound.
    const double reachLength = std::floor(maxDistance);
    const double bound = std::floor((maxDistance * (1.0 + 0x1p-20) + 1.0) * (maxDistance * (1.0 + 0x1p-20) + 1.0));
    const std::vector<std::uint64_t> sums = offsetSquareSums(n[0], n[1], n[2], static_cast<std::uint64_t>(bound));
    OffsetRows rows;
    rows.rowOfSum.assign(sums.empty() ? 1 : static_cast<std::size_t>(sums.back()) + 1, -1);
    table.distance.clear();
    for (const std::uint64_t sum : sums) {
        const float length = offsetLength(sum);
        if (static_cast<double>(length) > maxDistance) {
            continue;
        }
        if (table.distance.empty() || table.distance.back() != static_cast<double>(length)) {
            table.distance.push_back(static_cast<double>(length));
        }
        rows.rowOfSum[static_cast<std::size_t>(sum)] = static_cast<std::int32_t>(table.distance.size() - 1);
        rows.largestSum = sum;
    }
    const auto reach = static_cast<std::int64_t>(reachLength);
    countPairs(selection, rows, {reach, reach, reach}, table.distance.size(), box, team, stop, table, options);
}

void countAnisotropicRadialPairs(const PhaseSelection& selection, const std::array<double, 3>& side,
                                 double maxDistance, const OwnedBox& box, int team, StopSignal& stop,
                                 PairCountTable& table, const PairOptions& options) {
    const std::array<std::int64_t, 3> n = options.offsetsWithin(selection.image);
    OffsetRows rows;
    rows.weighted = true;
    std::array<std::int64_t, 3> reach{};
    for (int a = 0; a < 3; ++a) {
        rows.weight[a] = side[a] * side[a];
        // The longest component of an offset within maxDistance, a little
        // beyond, so that rounding cannot leave one out.
        reach[a] = std::min<std::int64_t>(n[a] - 1, static_cast<std::int64_t>(std::floor(maxDistance / side[a] * (1.0 + 0x1p-20))));
        rows.extent[a] = reach[a] + 1;
    }
    // Each offset magnitude with its float32 physical length, in order of length.
    struct Offset {
        float length;
        std::size_t at;
        double sum;
    };
    std::vector<Offset> offsets;
    for (std::int64_t adz = 0; adz <= reach[0]; ++adz) {
        for (std::int64_t ady = 0; ady <= reach[1]; ++ady) {
            for (std::int64_t adx = 0; adx <= reach[2]; ++adx) {
                const double sum = rows.weightedSum(adz, ady, adx);
                const float length = static_cast<float>(std::sqrt(sum));
                if (static_cast<double>(length) <= maxDistance) {
                    offsets.push_back({length, static_cast<std::size_t>((adz * rows.extent[1] + ady) * rows.extent[2] + adx), sum});
                }
            }
        }
    }
    std::sort(offsets.begin(), offsets.end(), [](const Offset& a, const Offset& b) { return a.length < b.length; });
    rows.rowOfOffset.assign(static_cast<std::size_t>(rows.extent[0] * rows.extent[1] * rows.extent[2]), -1);
    table.distance.clear();
    for (const Offset& offset : offsets) {
        if (table.distance.empty() || table.distance.back() != static_cast<double>(offset.length)) {
            table.distance.push_back(static_cast<double>(offset.length));
        }
        rows.rowOfOffset[offset.at] = static_cast<std::int32_t>(table.distance.size() - 1);
        rows.largestWeightedSum = std::max(rows.largestWeightedSum, offset.sum);
    }
    countPairs(selection, rows, reach, table.distance.size(), box, team, stop, table, options);
}

void countAxisPairs(const PhaseSelection& selection, int axis, std::int64_t maxLag, const OwnedBox& box, int team,
                    StopSignal& stop, PairCountTable& table, const PairOptions& options) {
    table.distance.clear();
    for (std::int64_t lag = 0; lag <= maxLag; ++lag) {
        table.distance.push_back(static_cast<double>(lag));
    }
    std::array<std::int64_t, 3> reach{0, 0, 0};
    reach[static_cast<std::size_t>(axis)] = maxLag;
    OffsetRows rows;
    rows.axis = axis;
    countPairs(selection, rows, reach, table.distance.size(), box, team, stop, table, options);
}

}  // namespace lithoscope
