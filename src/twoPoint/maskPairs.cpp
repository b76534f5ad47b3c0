/*
 * Counts the mask's voxel pairs for each offset row from runs of set bits when estimates put that
 * below the bit-plane work. countMaskPairsByRuns counts the runs, then compares the estimates: one
 * plane's work if the mask repeats along z, otherwise the run work over all planes. The chosen
 * path passes lines (dz, dy) to countRunOverlaps, whose workers call back into PlanePairs::store
 * or RunPairs::add with one line's counts over dx. Single-plane counts are scaled by the number of
 * plane pairs afterwards, while RunPairs::add folds its counts into the rows at once.
 */
#include "twoPoint/maskPairs.h"

#include "twoPoint/maskRuns.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lithoscope {

namespace {

// The mask's pairs by row runs (maskRuns.h), for the lines (dz, dy) of the
// rows: canonical ones (dz > 0, or dz = 0 and dy ≥ 0) doubled when symmetric.
struct RunPairs {
    // rows and pairs are held by reference, so both must outlive this object.
    const OffsetRows& rows;
    std::array<std::int64_t, 3> reach;
    bool symmetric;
    std::vector<std::array<std::int64_t, 2>> lines;
    std::uint64_t* threadSums;  // per thread, 2 per row (the second one the mask's); nullptr: shared atomics
    // Sets the stride of threadSums: worker t writes only from 2 * rowCount * t on, so workers
    // never share a block.
    std::size_t rowCount;
    std::vector<std::uint64_t>& pairs;

    RunPairs(const OffsetRows& r, const std::array<std::int64_t, 3>& reachOf, bool symmetricBox, std::uint64_t* sums,
             std::size_t count, std::vector<std::uint64_t>& pairsOut)
        : rows(r), reach(reachOf), symmetric(symmetricBox), threadSums(sums), rowCount(count), pairs(pairsOut) {
        for (std::int64_t adz = 0; adz <= reach[0] && !rows.past(adz, 0, 0); ++adz) {
            for (std::int64_t ady = 0; ady <= reach[1] && !rows.past(adz, ady, 0); ++ady) {
                bool any = false;
                // One dx that has a row is enough to keep the line, so the scan ends at the first
                // hit.
                for (std::int64_t adx = 0; adx <= reach[2] && !rows.past(adz, ady, adx) && !any; ++adx) {
                    any = rows.row(adz, ady, adx) >= 0;
                }
                if (!any) {
                    continue;
                }
                // A zero component gets one sign, or its line would be listed twice. (2, 0) gives
                // two lines and (2, 1) gives four; when symmetric, only those with dz = 2 stay,
                // one and two lines.
                for (int zSign = 0; zSign < (adz == 0 ? 1 : 2); ++zSign) {
                    for (int ySign = 0; ySign < (ady == 0 ? 1 : 2); ++ySign) {
                        const std::int64_t dz = zSign == 0 ? adz : -adz, dy = ySign == 0 ? ady : -ady;
                        if (!symmetric || dz > 0 || (dz == 0 && dy >= 0)) {
                            lines.push_back({dz, dy});
                        }
                    }
                }
            }
        }
    }

    static void add(void* context, int thread, std::size_t line, const std::uint64_t* counts) {
        auto& self = *static_cast<RunPairs*>(context);
        const std::int64_t dz = self.lines[line][0], dy = self.lines[line][1];
        const std::int64_t adz = dz < 0 ? -dz : dz, ady = dy < 0 ? -dy : dy, reachX = self.reach[2];
        std::uint64_t* sums = self.threadSums == nullptr ? nullptr
                                                         : self.threadSums + self.rowCount * 2 * static_cast<std::size_t>(thread);
        for (std::int64_t dx = -reachX; dx <= reachX; ++dx) {
            const std::int64_t adx = dx < 0 ? -dx : dx;
            if (self.rows.past(adz, ady, adx)) {
                continue;
            }
            const std::int64_t row = self.rows.row(adz, ady, adx);
            const bool axial = dz == 0 && dy == 0;
            // On the line (0, 0) the mirror of dx is -dx in the same line, so the symmetric case
            // drops the negative half here; the constructor has already left out the other
            // mirrored lines.
            if (row < 0 || (self.symmetric && axial && dx < 0)) {
                continue;
            }
            // A kept offset also stands for its mirror, whose count is equal when centres and
            // partners range over the same voxels. The zero offset is its own mirror and counts
            // once.
            const std::uint64_t weight = self.symmetric && !(axial && dx == 0) ? 2 : 1;
            const std::uint64_t count = weight * counts[dx + reachX];
            if (sums != nullptr) {
                sums[2 * row + 1] += count;
            } else {
                // Lines such as (1, 1) and (1, -1) feed the same row from different workers, so
                // the shared sum needs an atomic add. Only the final total matters, hence the
                // relaxed order.
                __atomic_fetch_add(&self.pairs[static_cast<std::size_t>(row)], count, __ATOMIC_RELAXED);
            }
        }
    }
};

// Whether every plane of the packed mask is the first one (a core along z).
bool planesRepeat(const PackedWords& packed, std::int64_t Z, std::int64_t planeWords) {
    // Stops at the first plane that differs. A single plane also gives true, so the caller tests
    // for more than one itself.
    for (std::int64_t z = 1; z < Z; ++z) {
        if (std::memcmp(packed.data() + z * planeWords, packed.data(), static_cast<std::size_t>(planeWords) * 8) != 0) {
            return false;
        }
    }
    return true;
}

// The in-plane mask pairs of every (dy, dx), from countRunOverlaps.
struct PlanePairs {
    std::int64_t span;
    std::vector<std::uint64_t> counts;  // [dy + reach][dx + reach]

    // The thread index is unused because each line writes its own span of counts, so concurrent
    // calls do not overlap.
    static void store(void* context, int, std::size_t line, const std::uint64_t* counts) {
        auto& self = *static_cast<PlanePairs*>(context);
        std::copy(counts, counts + self.span, self.counts.begin() + static_cast<std::ptrdiff_t>(line) * self.span);
    }
};

// A mask that repeats along z: its pairs at (dz, dy, dx) are the owned planes
// whose partner plane exists times the pairs of one plane at (dy, dx).
void countRepeatingMaskPairs(const PackedWords& packed, const OffsetRows& rows, const std::array<std::int64_t, 3>& reach,
                             const std::array<std::int64_t, 3>& n, std::int64_t rowWords, const OwnedBox& box, int team,
                             StopSignal& stop, std::vector<std::uint64_t>& pairs) {
    RowRuns plane;
    countRowRuns(packed.data(), 1, n[1], rowWords, 1, plane);
    findRowRuns(packed.data(), n[2], rowWords, 1, plane);
    // Waking a team costs more than a small plane's work.
    const double work = double(2 * reach[1] + 1) * (25.0 * double(plane.squaredRuns) + 4.0 * double(2 * reach[2] + 1));
    // One worker per 4e6 units of estimated work, at least one and at most the given team: 1e7
    // units with a team of 8 give 2.5, cut to 2.
    team = static_cast<int>(std::max(1.0, std::min(double(team), work / 4e6)));
    // The plane has Z = 1, so the owned z range becomes [0, 1) while y and x keep their bounds.
    // The real z range enters later through planesAlong.
    OwnedBox planeBox = box;
    planeBox.lo[0] = 0;
    planeBox.hi[0] = 1;
    std::vector<std::array<std::int64_t, 2>> lines;
    // The order matters: line index dy + reach[1] is how the sum below finds its counts again.
    for (std::int64_t dy = -reach[1]; dy <= reach[1]; ++dy) {
        lines.push_back({0, dy});
    }
    PlanePairs planePairs{2 * reach[2] + 1, std::vector<std::uint64_t>(lines.size() * static_cast<std::size_t>(2 * reach[2] + 1))};
    countRunOverlaps(plane, planeBox, lines, reach[2], team, stop, &PlanePairs::store, &planePairs);
    // Lines skipped after a stop leave zeros in planePairs, so nothing is added to pairs.
    if (stop.stopped()) {
        return;
    }
    for (std::int64_t adz = 0; adz <= reach[0] && !rows.past(adz, 0, 0); ++adz) {
        for (std::int64_t ady = 0; ady <= reach[1] && !rows.past(adz, ady, 0); ++ady) {
            for (std::int64_t adx = 0; adx <= reach[2] && !rows.past(adz, ady, adx); ++adx) {
                const std::int64_t row = rows.row(adz, ady, adx);
                if (row < 0) {
                    continue;
                }
                // All sign combinations are summed explicitly, so this path needs no symmetric
                // flag or doubling. A zero component is again taken once.
                std::uint64_t total = 0;
                for (int zSign = 0; zSign < (adz == 0 ? 1 : 2); ++zSign) {
                    const std::int64_t dz = zSign == 0 ? adz : -adz;
                    // With 10 planes, all owned, dz = 3 leaves 7 planes that have a partner, so
                    // each in-plane count is multiplied by 7.
                    const auto planesAlong = static_cast<std::uint64_t>(overlap(box.lo[0], box.hi[0], n[0], dz));
                    for (int ySign = 0; ySign < (ady == 0 ? 1 : 2); ++ySign) {
                        const std::int64_t dy = ySign == 0 ? ady : -ady;
                        for (int xSign = 0; xSign < (adx == 0 ? 1 : 2); ++xSign) {
                            const std::int64_t dx = xSign == 0 ? adx : -adx;
                            total += planesAlong * planePairs.counts[static_cast<std::size_t>(
                                                       (dy + reach[1]) * planePairs.span + dx + reach[2])];
                        }
                    }
                }
                // The workers have finished by now, so a plain add is enough; threadSums is not
                // used on this path.
                pairs[static_cast<std::size_t>(row)] += total;
            }
        }
    }
}

}  // namespace

bool countMaskPairsByRuns(PhasePlanes& planes, const OffsetRows& rows, const std::array<std::int64_t, 3>& reach,
                          const OwnedBox& box, bool symmetric, int team, StopSignal& stop, std::uint64_t* threadSums,
                          std::vector<std::uint64_t>& pairs) {
    const std::array<std::int64_t, 3> n{planes.Z, planes.Y, planes.X};
    const std::int64_t Y = planes.Y, W = planes.rowWords;
    bool byRuns = false;
    const double ownedRows = double(box.hi[0] - box.lo[0]) * double(box.hi[1] - box.lo[1]);
    const double bitWork = bitPlaneWork(rows, reach, symmetric, ownedRows * double(W));
    RowRuns runs;
    const bool repeating = n[0] > 1 && planesRepeat(planes.inside, n[0], Y * W);
    // For a repeating mask the first plane alone gives the estimate, so runs then describes just
    // that plane.
    countRowRuns(planes.inside.data(), repeating ? 1 : n[0], Y, W, repeating ? 1 : team, runs);
    RunPairs runPairs(rows, reach, symmetric, threadSums, pairs.size(), pairs);
    // The mean squared run count per row estimates the run pairs compared per pair of rows: rows
    // of one run give 1, rows of three runs give 9.
    const double runsPerRow = double(runs.squaredRuns) / double(repeating ? Y : n[0] * Y);
    const double lineWork = 4.0 * double(2 * reach[2] + 1);
    const double runWork = double(runPairs.lines.size()) * (25.0 * runsPerRow * ownedRows + lineWork);
    const double planeWork = double(2 * reach[1] + 1) * (25.0 * runsPerRow * double(Y) + lineWork);
    if (repeating && planeWork < bitWork) {
        byRuns = true;
        countRepeatingMaskPairs(planes.inside, rows, reach, n, W, box, team, stop, pairs);
    } else if (runWork < bitWork) {
        if (repeating) {
            // runs covers only the first plane here, but countRunOverlaps indexes rows of all
            // planes, so they must be counted again before findRowRuns sizes the bounds.
            countRowRuns(planes.inside.data(), n[0], Y, W, team, runs);
        }
        byRuns = true;
        findRowRuns(planes.inside.data(), n[2], W, team, runs);
        countRunOverlaps(runs, box, runPairs.lines, reach[2], team, stop, &RunPairs::add, &runPairs);
    }
    if (byRuns) {
        // Frees the packed words, which no caller may read after a true result. A stop during
        // counting also ends here with true, so the caller has to check stop before using the
        // sums.
        planes.inside = PackedWords();
    }
    return byRuns;
}

}  // namespace lithoscope
