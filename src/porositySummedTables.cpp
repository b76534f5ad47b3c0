#include "porositySummedTables.h"

#include "porosityDirect.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <sys/mman.h>

namespace lithoscope {

namespace {

// One 64-bit word per voxel holds both totals: the clamped value in the low
// 35 bits, the counted voxel at bit 35. Summed modulo 2^64, any box of at
// most 2^28 voxels comes out exact (sum ≤ 100·2^28 < 2^35, count ≤ 2^28 <
// 2^29), however the prefix sums around it wrapped.
constexpr unsigned countShift = 35;
constexpr std::uint64_t sumMask = (std::uint64_t(1) << countShift) - 1;
constexpr std::int64_t exactBoxVoxels = std::int64_t(1) << 28;

constexpr std::array<std::uint64_t, 256> makeVoxelWords() {
    std::array<std::uint64_t, 256> words{};
    for (unsigned v = 0; v < 255; ++v) {
        words[v] = (v < 100 ? v : 100) | (std::uint64_t(1) << countShift);
    }
    return words;
}

constexpr std::array<std::uint64_t, 256> voxelWords = makeVoxelWords();

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Large working arrays in 2 MiB pages where the system allows it: a fresh
// table is otherwise thousands of page faults, a good part of its cost.
template <typename T>
std::unique_ptr<T[], FreeDeleter> tryAllocate(std::int64_t count) {
    constexpr std::size_t hugePage = std::size_t(2) << 20;
    const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(count);
    if (bytes < hugePage) {
        return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::malloc(bytes)));
    }
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* p = std::aligned_alloc(hugePage, rounded);
    if (p != nullptr) {
        madvise(p, rounded, MADV_HUGEPAGE);
    }
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

constexpr std::int64_t pointBlock = 4096;

// A slab's table: local plane 0 is zero, local plane l + 1 holds the sums
// over slab planes 0 … l, rows 0 … y and columns 0 … x at [y + 1][x + 1],
// with a zero first row and column.
class SlabTable {
public:
    SlabTable(std::uint64_t* entries, std::int64_t d1, std::int64_t d2)
        : entries_(entries), rowPitch_(d2 + 1), planePitch_((d1 + 1) * (d2 + 1)) {}

    std::uint64_t* plane(std::int64_t l) const { return entries_ + l * planePitch_; }
    std::int64_t planePitch() const { return planePitch_; }

    // Packed totals of rows yLo … yHi, columns xLo … xHi, local planes
    // 0 … l − 1 (l = 0: nothing).
    std::uint64_t rectangle(std::int64_t l, const Window& w) const {
        const std::uint64_t* p = plane(l);
        const std::uint64_t* hiRow = p + (w.yHi + 1) * rowPitch_;
        const std::uint64_t* loRow = p + w.yLo * rowPitch_;
        return hiRow[w.xHi + 1] - hiRow[w.xLo] - loRow[w.xHi + 1] + loRow[w.xLo];
    }

    // Planes z0 … z0 + planes − 1 of the image into the table; false when stopped.
    bool build(const PorosityInput& in, std::int64_t z0, std::int64_t planes, int teamSize, StopSignal& stop) const {
        const std::int64_t d1 = in.d1;
        const std::int64_t d2 = in.d2;
        std::fill(plane(0), plane(1), std::uint64_t(0));
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (teamSize > 1)
        for (std::int64_t l = 1; l <= planes; ++l) {
            if (stop.stopRequested()) {
                continue;
            }
            std::uint64_t* p = plane(l);
            std::fill(p, p + rowPitch_, std::uint64_t(0));
            const std::uint8_t* source = in.image + (z0 + l - 1) * d1 * d2;
            for (std::int64_t y = 0; y < d1; ++y, source += d2) {
                const std::uint64_t* above = p + y * rowPitch_;
                std::uint64_t* row = p + (y + 1) * rowPitch_;
                row[0] = 0;
                std::uint64_t run = 0;
                for (std::int64_t x = 0; x < d2; ++x) {
                    run += voxelWords[source[x]];
                    row[x + 1] = above[x + 1] + run;
                }
            }
        }
        if (stop.stopRequested()) {
            return false;
        }
        // Running sums along the first axis, column blocks in parallel.
        constexpr std::int64_t columnBlock = 2048;
        const std::int64_t blocks = (planePitch_ + columnBlock - 1) / columnBlock;
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (teamSize > 1)
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (stop.stopRequested()) {
                continue;
            }
            const std::int64_t begin = b * columnBlock;
            const std::int64_t end = std::min(planePitch_, begin + columnBlock);
            for (std::int64_t l = 2; l <= planes; ++l) {
                const std::uint64_t* previous = plane(l - 1);
                std::uint64_t* current = plane(l);
                for (std::int64_t j = begin; j < end; ++j) {
                    current[j] += previous[j];
                }
            }
        }
        return !stop.stopRequested();
    }

private:
    std::uint64_t* entries_;
    std::int64_t rowPitch_;
    std::int64_t planePitch_;
};

// Packed totals of a window's part inside the slab of planes z0 … z0 +
// planes − 1. The bounds are clamped into the table, so a part outside the
// slab reads two equal corners and comes out 0, with no branch.
inline std::uint64_t slabPart(const SlabTable& table, const Window& w, std::int64_t z0, std::int64_t planes) {
    const std::int64_t zLo = std::clamp<std::int64_t>(w.zLo - z0, 0, planes);
    const std::int64_t zEnd = std::clamp<std::int64_t>(w.zHi + 1 - z0, zLo, planes);
    return table.rectangle(zEnd, w) - table.rectangle(zLo, w);
}

// A non-empty window reaching planes the tables do not hold.
inline bool beyondPlan(const Window& w, const TablePlan& plan) {
    return !w.empty() && (w.zLo < plan.zFirst || w.zHi > plan.zLast);
}

// The window with its rows and columns clamped so that an empty one has
// hi = lo − 1 inside the table: its rectangles read equal corners.
inline Window tableWindow(Window w, std::int64_t d1, std::int64_t d2) {
    w.yLo = std::min(w.yLo, d1);
    w.yHi = std::max(w.yHi, w.yLo - 1);
    w.xLo = std::min(w.xLo, d2);
    w.xHi = std::max(w.xHi, w.xLo - 1);
    return w;
}

}  // namespace

std::int64_t TablePlan::tableEntries(std::int64_t d1, std::int64_t d2) const {
    return (zLast - zFirst + 1 + slabCount) * (d1 + 1) * (d2 + 1);
}

TablePlan planSummedTables(std::int64_t d1, std::int64_t d2, std::int64_t zFirst, std::int64_t zLast,
                           std::int64_t pointCount, std::size_t budgetBytes) {
    TablePlan plan;
    plan.zFirst = zFirst;
    plan.zLast = zLast;
    const std::int64_t span = zLast - zFirst + 1;
    const std::int64_t planeVoxels = d1 * d2;
    if (span <= 0 || planeVoxels <= 0 || planeVoxels > exactBoxVoxels) {
        return plan;
    }
    const std::int64_t planeBytes = (d1 + 1) * (d2 + 1) * std::int64_t(sizeof(std::uint64_t));
    const std::int64_t budget = static_cast<std::int64_t>(budgetBytes);
    const std::int64_t exactPlanes = exactBoxVoxels / planeVoxels;
    // One slab needs a result per point; several need both totals per point.
    const std::int64_t onePlanes = (budget - pointCount * std::int64_t(sizeof(float))) / planeBytes - 1;
    if (onePlanes >= span && span <= exactPlanes) {
        plan.slabPlanes = span;
        plan.slabCount = 1;
        return plan;
    }
    const std::int64_t severalPlanes =
        std::min((budget - pointCount * 2 * std::int64_t(sizeof(std::uint64_t))) / planeBytes - 1, exactPlanes);
    if (severalPlanes >= 1) {
        plan.slabPlanes = std::min(severalPlanes, span);
        plan.slabCount = (span + plan.slabPlanes - 1) / plan.slabPlanes;
    }
    return plan;
}

bool porositySummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, int teamSize,
                          StopSignal& stop) {
    const std::int64_t pointCount = in.pointCount;
    const std::int64_t blocks = (pointCount + pointBlock - 1) / pointBlock;
    auto entries = tryAllocate<std::uint64_t>((plan.slabPlanes + 1) * (in.d1 + 1) * (in.d2 + 1));
    if (!entries) {
        return false;
    }
    const SlabTable table(entries.get(), in.d1, in.d2);

    if (plan.slabCount == 1) {
        auto results = tryAllocate<float>(pointCount);
        if (!results) {
            return false;
        }
        const std::int64_t z0 = plan.zFirst;
        const std::int64_t planes = plan.slabPlanes;
        if (!table.build(in, z0, planes, teamSize, stop)) {
            return true;
        }
        float* out = results.get();
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (teamSize > 1)
        for (std::int64_t block = 0; block < blocks; ++block) {
            if (stop.stopRequested()) {
                continue;
            }
            const std::int64_t end = std::min(pointCount, (block + 1) * pointBlock);
            for (std::int64_t i = block * pointBlock; i < end; ++i) {
                const Window w = windowOf(in, i);
                if (beyondPlan(w, plan)) {
                    std::uint64_t sum = 0;
                    std::uint64_t count = 0;
                    directWindowTotals(in, w, sum, count);
                    out[i] = porosityOf(sum, count);
                } else {
                    const std::uint64_t packed = slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes);
                    out[i] = porosityOf(packed & sumMask, packed >> countShift);
                }
            }
        }
        if (stop.stopRequested()) {
            return true;
        }
#pragma omp parallel for num_threads(teamSize) schedule(static) if (teamSize > 1)
        for (std::int64_t i = 0; i < pointCount; ++i) {
            porosity[i] = out[i];
        }
        return true;
    }

    // Several slabs: a window's parts are decoded per slab and added up in
    // full 64-bit totals, exact for windows of any size.
    auto sums = tryAllocate<std::uint64_t>(pointCount);
    auto counts = tryAllocate<std::uint64_t>(pointCount);
    if (!sums || !counts) {
        return false;
    }
    std::fill(sums.get(), sums.get() + pointCount, std::uint64_t(0));
    std::fill(counts.get(), counts.get() + pointCount, std::uint64_t(0));
    for (std::int64_t slab = 0; slab < plan.slabCount; ++slab) {
        const std::int64_t z0 = plan.zFirst + slab * plan.slabPlanes;
        const std::int64_t planes = std::min(plan.slabPlanes, plan.zLast + 1 - z0);
        if (!table.build(in, z0, planes, teamSize, stop)) {
            return true;
        }
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (teamSize > 1)
        for (std::int64_t block = 0; block < blocks; ++block) {
            if (stop.stopRequested()) {
                continue;
            }
            const std::int64_t end = std::min(pointCount, (block + 1) * pointBlock);
            for (std::int64_t i = block * pointBlock; i < end; ++i) {
                const Window w = windowOf(in, i);
                if (beyondPlan(w, plan)) {
                    if (slab == 0) {
                        directWindowTotals(in, w, sums[i], counts[i]);
                    }
                } else {
                    const std::uint64_t packed = slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes);
                    sums[i] += packed & sumMask;
                    counts[i] += packed >> countShift;
                }
            }
        }
        if (stop.stopRequested()) {
            return true;
        }
    }
#pragma omp parallel for num_threads(teamSize) schedule(static) if (teamSize > 1)
    for (std::int64_t i = 0; i < pointCount; ++i) {
        porosity[i] = porosityOf(sums[i], counts[i]);
    }
    return true;
}

}  // namespace lithoscope
