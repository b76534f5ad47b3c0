#include "porosity/summedTables.h"

#include "common/teamWork.h"
#include "porosity/directSums.h"
#include "porosity/tableBuild.h"
#include "porosity/tableQueries.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace lithoscope {

std::int64_t TablePlan::tableEntries(std::int64_t d1, std::int64_t d2) const {
    return (zLast - zFirst + 1 + slabCount) * (d1 + 1) * (d2 + 1);
}

TablePlan planSummedTables(std::int64_t d1, std::int64_t d2, std::int64_t zFirst, std::int64_t zLast,
                           std::int64_t largestWindow, std::int64_t pointCount, std::size_t budgetBytes) {
    TablePlan plan;
    plan.zFirst = zFirst;
    plan.zLast = zLast;
    plan.narrowWords = largestWindow <= Packing<std::uint32_t>::exactBoxVoxels;
    const std::int64_t exactBoxVoxels = plan.narrowWords ? Packing<std::uint32_t>::exactBoxVoxels
                                                         : Packing<std::uint64_t>::exactBoxVoxels;
    const std::int64_t wordBytes = plan.narrowWords ? 4 : 8;
    plan.windowVoxels = plan.narrowWords ? exactBoxVoxels : std::numeric_limits<std::int64_t>::max();
    const std::int64_t span = zLast - zFirst + 1;
    const std::int64_t planeVoxels = d1 * d2;
    if (span <= 0 || planeVoxels <= 0 || (!plan.narrowWords && planeVoxels > exactBoxVoxels)) {
        return plan;
    }
    const std::int64_t planeBytes = (d1 + 1) * (d2 + 1) * wordBytes;
    const std::int64_t budget = static_cast<std::int64_t>(budgetBytes);
    // Narrow words hold any window they are used for; wide ones any box of a slab.
    const std::int64_t exactPlanes = plan.narrowWords ? span : exactBoxVoxels / planeVoxels;
    // One slab needs no state per point; several need both totals per point.
    const std::int64_t onePlanes = planesWithin(budget / planeBytes);
    if (onePlanes >= span && span <= exactPlanes) {
        plan.slabPlanes = span;
        plan.slabCount = 1;
        return plan;
    }
    const std::int64_t severalPlanes = std::min(
        planesWithin((budget - pointCount * 2 * std::int64_t(sizeof(std::uint64_t))) / planeBytes), exactPlanes);
    if (severalPlanes >= 1) {
        plan.slabPlanes = std::min(severalPlanes, span);
        plan.slabCount = (span + plan.slabPlanes - 1) / plan.slabPlanes;
    }
    return plan;
}

namespace {

constexpr std::int64_t pointBlock = 4096;
// Half-sizes read by one item of the scan for the largest.
constexpr std::int64_t scanPart = 1 << 16;

// Whether words of this plan hold every window of half-size up to largest.
bool holdsHalfSize(const PorosityInput& in, const TablePlan& plan, std::int64_t largest) {
    const std::int64_t side = 2 * largest + 1;
    return side <= 0 ||
           std::min(side, in.d0) * std::min(side, in.d1) * std::min(side, in.d2) <= plan.windowVoxels;
}

template <typename Word>
TableResults runSummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, float* scratch,
                             int teamSize, StopSignal& stop) {
    const std::int64_t pointCount = in.pointCount;
    const std::int64_t blocks = (pointCount + pointBlock - 1) / pointBlock;
    auto entries = tryAllocate<Word>(SlabTable<Word>::entriesFor(plan.slabPlanes, in.d1, in.d2));
    if (!entries) {
        return TableResults::none;
    }
    const SlabTable<Word> table(entries.get(), plan.slabPlanes, in.d1, in.d2);

    // One parallel region for the whole call, and no barrier inside it for
    // one slab: each barrier waits for the slowest thread of the team.
    if (plan.slabCount == 1) {
        const std::int64_t z0 = plan.zFirst;
        const std::int64_t planes = std::min(plan.slabPlanes, plan.zLast + 1 - z0);
        // In place needs every plane, and words that hold the largest window
        // of all points, which the survey's sample may have missed.
        const bool allPlanes = plan.inPlaceAllowed && plan.zFirst == 0 && plan.zLast == in.d0 - 1;
        const bool scan = allPlanes && plan.narrowWords;
        // Where the results may go in place the build cannot stop (it is kept
        // short by the plan), since whether they will is known only later.
        const bool buildMayStop = !allPlanes;
        // Work handed out in this order, each item to one thread: parts of the
        // half-size scan, the table's chunks, then blocks of points. An item
        // waits only for earlier ones, which never wait for later ones.
        const std::int64_t scanParts = scan ? (pointCount + scanPart - 1) / scanPart : 0;
        const std::int64_t chunks = table.chunksFor(planes);
        const std::int64_t items = scanParts + chunks + blocks;
        std::atomic<std::int64_t> nextItem{0};
        std::atomic<std::int64_t> scanned{0};
        std::atomic<std::int64_t> builtChunks{0};
        std::atomic<std::int32_t> largest{-1};
        ChunkProgress progress;
        const std::unique_ptr<std::atomic<bool>[]> built(new std::atomic<bool>[static_cast<std::size_t>(chunks)]);
        for (std::int64_t c = 0; c < chunks; ++c) {
            built[c].store(false, std::memory_order_relaxed);
        }
        // Read only once the scan is done.
        const auto resultsInPlace = [&] { return allPlanes && (!scan || holdsHalfSize(in, plan, largest.load())); };
        runTeam(teamSize, [&](TeamMember&) {
            for (std::int64_t item = nextItem.fetch_add(1, std::memory_order_relaxed); item < items;
                 item = nextItem.fetch_add(1, std::memory_order_relaxed)) {
                if (item < scanParts) {
                    const std::int64_t end = std::min(pointCount, (item + 1) * scanPart);
                    std::int32_t part = -1;
                    for (std::int64_t i = item * scanPart; i < end; ++i) {
                        part = std::max(part, in.halfSizes[i]);
                    }
                    std::int32_t seen = largest.load(std::memory_order_relaxed);
                    while (part > seen && !largest.compare_exchange_weak(seen, part, std::memory_order_relaxed)) {
                    }
                    scanned.fetch_add(1, std::memory_order_release);
                    continue;
                }
                if (item < scanParts + chunks) {
                    const std::int64_t c = item - scanParts;
                    table.buildChunk(in, z0, planes, c, progress, buildMayStop, stop);
                    built[c].store(true, std::memory_order_release);
                    builtChunks.fetch_add(1, std::memory_order_release);
                    continue;
                }
                const std::int64_t block = item - scanParts - chunks;
                waitUntil([&] { return scanned.load(std::memory_order_acquire) == scanParts; });
                // In place, a pass that has begun writing must not stop, so it does not ask.
                const bool inPlace = resultsInPlace();
                if (!inPlace && stop.stopRequested()) {
                    continue;
                }
                const std::int64_t begin = block * pointBlock;
                const std::int64_t end = std::min(pointCount, begin + pointBlock);
                // Until the table is whole, the chunks up to the highest plane this
                // block's windows read; an empty window reads one plane twice,
                // which must not be changing either.
                if (builtChunks.load(std::memory_order_acquire) < chunks) {
                    std::int64_t highest = 0;
                    for (std::int64_t i = begin; i < end; ++i) {
                        highest = std::max(highest, upperPlane(windowOf(in, i), z0, planes));
                    }
                    for (std::int64_t c = 0; c <= table.chunkOfPlane(highest); ++c) {
                        waitUntil([&] { return built[c].load(std::memory_order_acquire); });
                    }
                }
                float* out = inPlace ? porosity : scratch;
                queryTablePoints(table, in, plan, z0, planes, begin, end, out);
            }
        });
        return resultsInPlace() ? TableResults::inPlace : TableResults::inScratch;
    }

    // Several slabs: a window's parts are decoded per slab and added up in
    // full 64-bit totals, exact for windows of any size.
    auto sums = tryAllocate<std::uint64_t>(pointCount);
    auto counts = tryAllocate<std::uint64_t>(pointCount);
    if (!sums || !counts) {
        return TableResults::none;
    }
    const std::unique_ptr<ChunkProgress[]> progress(new ChunkProgress[static_cast<std::size_t>(plan.slabCount)]);
    runTeam(teamSize, [&](TeamMember& member) {
        member.forEach(pointCount, 4096, [&](std::int64_t i) {
            sums[i] = 0;
            counts[i] = 0;
        });
        for (std::int64_t slab = 0; slab < plan.slabCount; ++slab) {
            const std::int64_t z0 = plan.zFirst + slab * plan.slabPlanes;
            const std::int64_t planes = std::min(plan.slabPlanes, plan.zLast + 1 - z0);
            table.build(in, z0, planes, progress[slab], member, stop);
            member.forEach(blocks, 1, [&](std::int64_t block) {
                if (stop.stopRequested()) {
                    return;
                }
                const std::int64_t end = std::min(pointCount, (block + 1) * pointBlock);
                for (std::int64_t i = block * pointBlock; i < end; ++i) {
                    const Window w = windowOf(in, i);
                    if (beyondPlan(w, plan)) {
                        if (slab == 0) {
                            directWindowTotals(in, w, sums[i], counts[i]);
                        }
                    } else {
                        std::uint64_t sum;
                        std::uint64_t count;
                        unpack(slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes), sum, count);
                        sums[i] += sum;
                        counts[i] += count;
                    }
                }
            });
        }
        member.forEachNoWait(pointCount, 4096, [&](std::int64_t i) { scratch[i] = porosityOf(sums[i], counts[i]); });
    });
    return TableResults::inScratch;
}

}  // namespace

TableResults porositySummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, float* scratch,
                                  int teamSize, StopSignal& stop) {
    return plan.narrowWords ? runSummedTables<std::uint32_t>(in, plan, porosity, scratch, teamSize, stop)
                            : runSummedTables<std::uint64_t>(in, plan, porosity, scratch, teamSize, stop);
}

}  // namespace lithoscope
