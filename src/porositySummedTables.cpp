#include "porositySummedTables.h"

#include "porosityDirect.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

namespace lithoscope {

namespace {

// One word per voxel holds both totals: the clamped value in the low bits,
// the counted voxel above them. Summed modulo 2^bits, any box of at most
// exactBoxVoxels voxels comes out exact, however the prefix sums around it
// wrapped. 64-bit words: sum ≤ 100·2^28 < 2^35, count ≤ 2^28 < 2^29; 32-bit
// words, for small windows at half the memory: sum ≤ 100·5242 < 2^19,
// count ≤ 5242 < 2^13.
template <typename Word>
struct Packing;

template <>
struct Packing<std::uint64_t> {
    static constexpr unsigned countShift = 35;
    static constexpr std::int64_t exactBoxVoxels = std::int64_t(1) << 28;
};

template <>
struct Packing<std::uint32_t> {
    static constexpr unsigned countShift = 19;
    static constexpr std::int64_t exactBoxVoxels = 5242;
};

template <typename Word>
constexpr std::array<Word, 256> makeVoxelWords() {
    std::array<Word, 256> words{};
    for (unsigned v = 0; v < 255; ++v) {
        words[v] = static_cast<Word>((v < 100 ? v : 100) | (std::uint64_t(1) << Packing<Word>::countShift));
    }
    return words;
}

template <typename Word>
constexpr std::array<Word, 256> voxelWords = makeVoxelWords<Word>();

template <typename Word>
inline void unpack(Word packed, std::uint64_t& sum, std::uint64_t& count) {
    constexpr unsigned shift = Packing<Word>::countShift;
    sum = packed & ((Word(1) << shift) - 1);
    count = packed >> shift;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Uninitialised working arrays (every entry is written before it is read);
// null when the memory is not there, so the caller can fall back.
template <typename T>
std::unique_ptr<T[], FreeDeleter> tryAllocate(std::int64_t count) {
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::malloc(sizeof(T) * static_cast<std::size_t>(count))));
}

constexpr std::int64_t pointBlock = 4096;

// Results written on the calling thread alone up to this many points.
constexpr std::int64_t parallelCopy = 1 << 16;

// Planes of a slab are summed in chunks shared among the team. A first pass
// adds up each chunk's voxels per column (one read of the image, no table),
// so each chunk can start from the running totals of the planes before it.
constexpr std::int64_t maxChunks = 32;

std::int64_t chunkCountFor(std::int64_t planes) {
    return std::min(planes, maxChunks);
}

// Most slab planes whose table and chunk columns fit in `available` planes.
std::int64_t planesWithin(std::int64_t available) {
    return available >= 2 * maxChunks + 2 ? available - maxChunks - 2 : (available - 2) / 2;
}

// A slab's table: local plane 0 is zero, local plane l holds, at
// [y + 1][x + 1], the sums over slab planes 0 … l − 1, rows 0 … y and
// columns 0 … x, with a zero first row and column.
template <typename Word>
class SlabTable {
public:
    // Entries for planes + 1 table planes and the chunks' column totals.
    static std::int64_t entriesFor(std::int64_t planes, std::int64_t d1, std::int64_t d2) {
        return (planes + 1 + chunkCountFor(planes)) * (d1 + 1) * (d2 + 1);
    }

    SlabTable(Word* entries, std::int64_t planes, std::int64_t d1, std::int64_t d2)
        : entries_(entries), rowPitch_(d2 + 1), planePitch_((d1 + 1) * (d2 + 1)),
          chunkPlanes_((planes + chunkCountFor(planes) - 1) / chunkCountFor(planes)),
          columns_(entries + (planes + 1) * planePitch_) {}

    // Packed totals of rows yLo … yHi, columns xLo … xHi, local planes
    // 0 … l − 1 (l = 0: nothing).
    Word rectangle(std::int64_t l, const Window& w) const {
        const Word* p = plane(l);
        const Word* hiRow = p + (w.yHi + 1) * rowPitch_;
        const Word* loRow = p + w.yLo * rowPitch_;
        return hiRow[w.xHi + 1] - hiRow[w.xLo] - loRow[w.xHi + 1] + loRow[w.xLo];
    }

    // Planes z0 … z0 + planes − 1 of the image (planes at most those the
    // table was made for) into the table; false when stopped.
    bool build(const PorosityInput& in, std::int64_t z0, std::int64_t planes, int teamSize, StopSignal& stop) const {
        const std::int64_t chunks = (planes + chunkPlanes_ - 1) / chunkPlanes_;
        const std::int64_t planeVoxels = in.d1 * in.d2;
        const std::uint8_t* slab = in.image + z0 * planeVoxels;
        // Column totals of chunk c go to slot c + 1; the last chunk's are never needed.
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (teamSize > 1)
        for (std::int64_t c = 0; c < chunks - 1; ++c) {
            Word* totals = column(c + 1);
            std::fill(totals, totals + planeVoxels, Word(0));
            for (std::int64_t l = c * chunkPlanes_; l < (c + 1) * chunkPlanes_; ++l) {
                if (stop.stopRequested()) {
                    break;
                }
                const std::uint8_t* source = slab + l * planeVoxels;
                for (std::int64_t j = 0; j < planeVoxels; ++j) {
                    totals[j] += voxelWords<Word>[source[j]];
                }
            }
        }
        if (stop.stopRequested()) {
            return false;
        }
        // Slot c: the column totals of every plane before chunk c.
        std::fill(column(0), column(0) + planeVoxels, Word(0));
        for (std::int64_t c = 2; c < chunks; ++c) {
            const Word* before = column(c - 1);
            Word* totals = column(c);
            for (std::int64_t j = 0; j < planeVoxels; ++j) {
                totals[j] += before[j];
            }
        }
        std::fill(plane(0), plane(1), Word(0));
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1) if (teamSize > 1)
        for (std::int64_t c = 0; c < chunks; ++c) {
            const std::int64_t first = c * chunkPlanes_ + 1;
            const std::int64_t last = std::min(planes, (c + 1) * chunkPlanes_);
            for (std::int64_t l = first; l <= last; ++l) {
                if (stop.stopRequested()) {
                    break;
                }
                const std::uint8_t* source = slab + (l - 1) * planeVoxels;
                if (l == first) {
                    firstPlane(source, in.d1, in.d2, column(c), plane(l));
                } else {
                    nextPlane(source, in.d1, in.d2, plane(l - 1), plane(l));
                }
            }
        }
        return !stop.stopRequested();
    }

private:
    Word* plane(std::int64_t l) const { return entries_ + l * planePitch_; }
    Word* column(std::int64_t slot) const { return columns_ + slot * planePitch_; }

    // A chunk's first plane: the plane's voxels plus the column totals of
    // every plane before it, summed over rows and columns.
    void firstPlane(const std::uint8_t* source, std::int64_t d1, std::int64_t d2, const Word* before,
                    Word* p) const {
        std::fill(p, p + rowPitch_, Word(0));
        for (std::int64_t y = 0; y < d1; ++y, source += d2, before += d2) {
            const Word* above = p + y * rowPitch_;
            Word* row = p + (y + 1) * rowPitch_;
            row[0] = 0;
            Word run = 0;
            for (std::int64_t x = 0; x < d2; ++x) {
                run += voxelWords<Word>[source[x]] + before[x];
                row[x + 1] = above[x + 1] + run;
            }
        }
    }

    // One image plane summed over rows and columns, plus the plane before.
    void nextPlane(const std::uint8_t* source, std::int64_t d1, std::int64_t d2, const Word* previous,
                   Word* p) const {
        std::fill(p, p + rowPitch_, Word(0));
        for (std::int64_t y = 0; y < d1; ++y, source += d2) {
            const Word* above = p + y * rowPitch_;
            const Word* previousAbove = previous + y * rowPitch_;
            const Word* previousRow = previous + (y + 1) * rowPitch_;
            Word* row = p + (y + 1) * rowPitch_;
            row[0] = 0;
            Word run = 0;
            for (std::int64_t x = 0; x < d2; ++x) {
                run += voxelWords<Word>[source[x]];
                row[x + 1] = above[x + 1] + run + previousRow[x + 1] - previousAbove[x + 1];
            }
        }
    }

    Word* entries_;
    std::int64_t rowPitch_;
    std::int64_t planePitch_;
    std::int64_t chunkPlanes_;
    Word* columns_;
};

// Packed totals of a window's part inside the slab of planes z0 … z0 +
// planes − 1. The bounds are clamped into the table, so a part outside the
// slab reads two equal corners and comes out 0, with no branch.
template <typename Word>
inline Word slabPart(const SlabTable<Word>& table, const Window& w, std::int64_t z0, std::int64_t planes) {
    const std::int64_t zLo = std::clamp<std::int64_t>(w.zLo - z0, 0, planes);
    const std::int64_t zEnd = std::clamp<std::int64_t>(w.zHi + 1 - z0, zLo, planes);
    return table.rectangle(zEnd, w) - table.rectangle(zLo, w);
}

// A non-empty window reaching planes the tables do not hold, or too large
// for their words.
inline bool beyondPlan(const Window& w, const TablePlan& plan) {
    return !w.empty() &&
           (w.zLo < plan.zFirst || w.zHi > plan.zLast || w.rows() * w.width() > plan.windowVoxels);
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
    // One slab needs a result per point; several need both totals per point.
    const std::int64_t onePlanes = planesWithin((budget - pointCount * std::int64_t(sizeof(float))) / planeBytes);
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

template <typename Word>
bool runSummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, int teamSize,
                     StopSignal& stop) {
    const std::int64_t pointCount = in.pointCount;
    const std::int64_t blocks = (pointCount + pointBlock - 1) / pointBlock;
    auto entries = tryAllocate<Word>(SlabTable<Word>::entriesFor(plan.slabPlanes, in.d1, in.d2));
    if (!entries) {
        return false;
    }
    const SlabTable<Word> table(entries.get(), plan.slabPlanes, in.d1, in.d2);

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
                    std::uint64_t sum;
                    std::uint64_t count;
                    unpack(slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes), sum, count);
                    out[i] = porosityOf(sum, count);
                }
            }
        }
        if (stop.stopRequested()) {
            return true;
        }
#pragma omp parallel for num_threads(teamSize) schedule(static) if (teamSize > 1 && pointCount > parallelCopy)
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
                    std::uint64_t sum;
                    std::uint64_t count;
                    unpack(slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes), sum, count);
                    sums[i] += sum;
                    counts[i] += count;
                }
            }
        }
        if (stop.stopRequested()) {
            return true;
        }
    }
#pragma omp parallel for num_threads(teamSize) schedule(static) if (teamSize > 1 && pointCount > parallelCopy)
    for (std::int64_t i = 0; i < pointCount; ++i) {
        porosity[i] = porosityOf(sums[i], counts[i]);
    }
    return true;
}

}  // namespace

bool porositySummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, int teamSize,
                          StopSignal& stop) {
    return plan.narrowWords ? runSummedTables<std::uint32_t>(in, plan, porosity, teamSize, stop)
                            : runSummedTables<std::uint64_t>(in, plan, porosity, teamSize, stop);
}

}  // namespace lithoscope
