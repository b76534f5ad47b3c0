#include "porositySummedTables.h"

#include "porosityDirect.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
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

// A voxel's word: the clamped value and a count of one, nothing for 255.
// Written as arithmetic, not a lookup, so that loops over voxels vectorise.
template <typename Word>
inline Word voxelWord(std::uint8_t v) {
    return v == 255 ? Word(0) : Word(v < 100 ? v : 100) | (Word(1) << Packing<Word>::countShift);
}

template <typename Word>
inline void unpack(Word packed, std::uint64_t& sum, std::uint64_t& count) {
    constexpr unsigned shift = Packing<Word>::countShift;
    sum = packed & ((Word(1) << shift) - 1);
    count = packed >> shift;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Large arrays are asked for in 2 MiB pages where the system gives them on
// request (transparent huge pages in madvise mode): a fresh 20 MB table then
// faults in ten pages instead of five thousand, which the team's threads
// would otherwise queue for in the kernel.
constexpr std::size_t hugePage = std::size_t(2) << 20;
constexpr std::size_t hugeFrom = 2 * hugePage;

void* allocateLarge(std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= hugeFrom) {
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void* memory = std::aligned_alloc(hugePage, rounded);
        if (memory != nullptr) {
            // Advice only: refused, the array lives in ordinary pages.
            madvise(memory, rounded, MADV_HUGEPAGE);
        }
        return memory;
    }
#endif
    return std::malloc(bytes);
}

// Uninitialised working arrays (every entry is written before it is read);
// null when the memory is not there, so the caller can fall back.
template <typename T>
std::unique_ptr<T[], FreeDeleter> tryAllocate(std::int64_t count) {
    return std::unique_ptr<T[], FreeDeleter>(
        static_cast<T*>(allocateLarge(sizeof(T) * static_cast<std::size_t>(count))));
}

constexpr std::int64_t pointBlock = 4096;
// Half-sizes read by one item of the scan for the largest.
constexpr std::int64_t scanPart = 1 << 16;

// Planes of a slab are summed in chunks shared among the team. Each chunk
// first adds up its voxels per column (one read of the image, no table), then
// turns them into the running totals of every plane up to its end, once the
// chunk before has done the same: each chunk can then start its planes from
// the running totals of the planes before it.
constexpr std::int64_t maxChunks = 64;

// The chunks of one build, shared by its team: the next chunk to take, and
// how many chunks have their running column totals in place.
struct ChunkProgress {
    std::atomic<std::int64_t> taken{0};
    std::atomic<std::int64_t> summed{0};
};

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

    const Word* entries() const { return entries_; }
    std::int64_t rowPitch() const { return rowPitch_; }
    std::int64_t planePitch() const { return planePitch_; }

    // Packed totals of rows yLo … yHi, columns xLo … xHi, local planes
    // 0 … l − 1 (l = 0: nothing).
    Word rectangle(std::int64_t l, const Window& w) const {
        const Word* p = plane(l);
        const Word* hiRow = p + (w.yHi + 1) * rowPitch_;
        const Word* loRow = p + w.yLo * rowPitch_;
        return hiRow[w.xHi + 1] - hiRow[w.xLo] - loRow[w.xHi + 1] + loRow[w.xLo];
    }

    std::int64_t chunksFor(std::int64_t planes) const { return (planes + chunkPlanes_ - 1) / chunkPlanes_; }

    // Local plane l (1 … planes) is built by chunk (l − 1) / chunkPlanes,
    // plane 0 by chunk 0.
    std::int64_t chunkOfPlane(std::int64_t l) const { return l > 0 ? (l - 1) / chunkPlanes_ : 0; }

    // Chunk c of the table of planes z0 … z0 + planes − 1 of the image (planes
    // at most those the table was made for). Chunks must be started in
    // ascending order, each by one thread: a chunk waits only for the one
    // before it, which never waits for a later one. With mayStop, a stop
    // leaves the chunk unfinished (the caller asks the signal).
    void buildChunk(const PorosityInput& in, std::int64_t z0, std::int64_t planes, std::int64_t c,
                    ChunkProgress& progress, bool mayStop, StopSignal& stop) const {
        const std::int64_t chunks = chunksFor(planes);
        const std::int64_t planeVoxels = in.d1 * in.d2;
        const std::uint8_t* slab = in.image + z0 * planeVoxels;
        const auto stopped = [&] { return mayStop && stop.stopRequested(); };
        const std::int64_t last = std::min(planes, (c + 1) * chunkPlanes_);
        // Slot c + 1: this chunk's column totals, then the running totals up
        // to its end; the last chunk's are never needed.
        Word* totals = c + 1 < chunks ? column(c + 1) : nullptr;
        if (totals != nullptr) {
            std::fill(totals, totals + planeVoxels, Word(0));
            for (std::int64_t l = c * chunkPlanes_; l < last && !stopped(); ++l) {
                const std::uint8_t* source = slab + l * planeVoxels;
                for (std::int64_t j = 0; j < planeVoxels; ++j) {
                    totals[j] += voxelWord<Word>(source[j]);
                }
            }
        }
        if (c == 0) {
            std::fill(column(0), column(0) + planeVoxels, Word(0));
            std::fill(plane(0), plane(1), Word(0));
        }
        // Even after a stop the chain goes on, so that no chunk waits forever.
        while (progress.summed.load(std::memory_order_acquire) < c) {
            _mm_pause();
        }
        if (totals != nullptr) {
            const Word* before = column(c);
            for (std::int64_t j = 0; j < planeVoxels; ++j) {
                totals[j] += before[j];
            }
        }
        progress.summed.store(c + 1, std::memory_order_release);
        for (std::int64_t l = c * chunkPlanes_ + 1; l <= last && !stopped(); ++l) {
            const std::uint8_t* source = slab + (l - 1) * planeVoxels;
            if (l == c * chunkPlanes_ + 1) {
                firstPlane(source, in.d1, in.d2, column(c), plane(l));
            } else {
                nextPlane(source, in.d1, in.d2, plane(l - 1), plane(l));
            }
        }
    }

    // The whole table, by every thread of the caller's parallel region with
    // the same fresh progress; returns when it is built (or, after a stop,
    // unfinished: the caller asks).
    void build(const PorosityInput& in, std::int64_t z0, std::int64_t planes, ChunkProgress& progress,
               StopSignal& stop) const {
        const std::int64_t chunks = chunksFor(planes);
        for (std::int64_t c = progress.taken.fetch_add(1, std::memory_order_relaxed); c < chunks;
             c = progress.taken.fetch_add(1, std::memory_order_relaxed)) {
            buildChunk(in, z0, planes, c, progress, true, stop);
        }
#pragma omp barrier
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
            // The running sum along the row alone, then the rest, which vectorises.
            Word run = 0;
            for (std::int64_t x = 0; x < d2; ++x) {
                run += voxelWord<Word>(source[x]) + before[x];
                row[x + 1] = run;
            }
            for (std::int64_t x = 1; x <= d2; ++x) {
                row[x] += above[x];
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
                run += voxelWord<Word>(source[x]);
                row[x + 1] = run;
            }
            for (std::int64_t x = 1; x <= d2; ++x) {
                row[x] += above[x] + previousRow[x] - previousAbove[x];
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
inline std::int64_t lowerPlane(const Window& w, std::int64_t z0, std::int64_t planes) {
    return std::clamp<std::int64_t>(w.zLo - z0, 0, planes);
}

// The higher of the two local planes the part reads (an empty one included).
inline std::int64_t upperPlane(const Window& w, std::int64_t z0, std::int64_t planes) {
    return std::clamp<std::int64_t>(w.zHi + 1 - z0, lowerPlane(w, z0, planes), planes);
}

template <typename Word>
inline Word slabPart(const SlabTable<Word>& table, const Window& w, std::int64_t z0, std::int64_t planes) {
    return table.rectangle(upperPlane(w, z0, planes), w) - table.rectangle(lowerPlane(w, z0, planes), w);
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

// The results of points begin … end − 1 from a table of the whole span.
template <typename Word>
void queryPoints(const SlabTable<Word>& table, const PorosityInput& in, const TablePlan& plan, std::int64_t z0,
                 std::int64_t planes, std::int64_t begin, std::int64_t end, float* out) {
    for (std::int64_t i = begin; i < end; ++i) {
        const Window w = windowOf(in, i);
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        if (beyondPlan(w, plan)) {
            directWindowTotals(in, w, sum, count);
        } else {
            unpack(slabPart(table, tableWindow(w, in.d1, in.d2), z0, planes), sum, count);
        }
        out[i] = porosityOf(sum, count);
    }
}

// queryPoints eight points at a time: the same clamps in 64-bit lanes, the
// eight corners gathered, the same conversions and division. Lanes whose
// window the table does not hold are redone by queryPoints.
// GCC 12 takes the intrinsics' own undefined pass-through operands for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Lanes of v that equal lane 0 plus the same lane of step.
__attribute__((target("avx512f"))) inline __mmask8 sameInLanes(__m512i v, __m512i step) {
    return _mm512_cmpeq_epi64_mask(v, _mm512_add_epi64(_mm512_permutexvar_epi64(_mm512_setzero_si512(), v), step));
}

template <typename Word>
__attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) void queryPointsAvx512(
    const SlabTable<Word>& table, const PorosityInput& in, const TablePlan& plan, std::int64_t z0,
    std::int64_t planes, std::int64_t begin, std::int64_t end, float* out) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i zMax = _mm512_set1_epi64(in.d0 - 1);
    const __m512i yMax = _mm512_set1_epi64(in.d1 - 1);
    const __m512i xMax = _mm512_set1_epi64(in.d2 - 1);
    const __m512i yEnd = _mm512_set1_epi64(in.d1);
    const __m512i xEnd = _mm512_set1_epi64(in.d2);
    const __m512i zFirst = _mm512_set1_epi64(plan.zFirst);
    const __m512i zLast = _mm512_set1_epi64(plan.zLast);
    const __m512i windowVoxels = _mm512_set1_epi64(plan.windowVoxels);
    const __m512i slabStart = _mm512_set1_epi64(z0);
    const __m512i slabPlanes = _mm512_set1_epi64(planes);
    const __m512i rowPitch = _mm512_set1_epi64(table.rowPitch());
    const __m512i planePitch = _mm512_set1_epi64(table.planePitch());
    // The z, y and x of eight points, picked out of their 24 coordinates.
    const __m512i pickZ = _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i pickY = _mm512_add_epi32(pickZ, _mm512_set1_epi32(1));
    const __m512i pickX = _mm512_add_epi32(pickZ, _mm512_set1_epi32(2));
    const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const Word* entries = table.entries();
    std::int64_t i = begin;
    for (; i + 8 <= end; i += 8) {
        const int* p = in.points + 3 * i;
        const __m512i first = _mm512_loadu_si512(p);
        const __m512i last = _mm512_maskz_loadu_epi32(0x00ff, p + 16);
        const __m512i cz = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_permutex2var_epi32(first, pickZ, last)));
        const __m512i cy = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_permutex2var_epi32(first, pickY, last)));
        const __m512i cx = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_permutex2var_epi32(first, pickX, last)));
        const __m512i r =
            _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.halfSizes + i)));
        const __m512i zLo = _mm512_max_epi64(_mm512_sub_epi64(cz, r), zero);
        const __m512i zHi = _mm512_min_epi64(_mm512_add_epi64(cz, r), zMax);
        __m512i yLo = _mm512_max_epi64(_mm512_sub_epi64(cy, r), zero);
        __m512i yHi = _mm512_min_epi64(_mm512_add_epi64(cy, r), yMax);
        __m512i xLo = _mm512_max_epi64(_mm512_sub_epi64(cx, r), zero);
        __m512i xHi = _mm512_min_epi64(_mm512_add_epi64(cx, r), xMax);
        const __mmask8 used = _mm512_cmple_epi64_mask(zLo, zHi) & _mm512_cmple_epi64_mask(yLo, yHi) &
                              _mm512_cmple_epi64_mask(xLo, xHi);
        const __m512i voxels = _mm512_mullo_epi64(
            _mm512_mullo_epi64(_mm512_sub_epi64(_mm512_add_epi64(zHi, one), zLo),
                               _mm512_sub_epi64(_mm512_add_epi64(yHi, one), yLo)),
            _mm512_sub_epi64(_mm512_add_epi64(xHi, one), xLo));
        const __mmask8 beyond = used & (_mm512_cmplt_epi64_mask(zLo, zFirst) | _mm512_cmpgt_epi64_mask(zHi, zLast) |
                                        _mm512_cmpgt_epi64_mask(voxels, windowVoxels));
        yLo = _mm512_min_epi64(yLo, yEnd);
        yHi = _mm512_max_epi64(yHi, _mm512_sub_epi64(yLo, one));
        xLo = _mm512_min_epi64(xLo, xEnd);
        xHi = _mm512_max_epi64(xHi, _mm512_sub_epi64(xLo, one));
        const __m512i lower = _mm512_min_epi64(_mm512_max_epi64(_mm512_sub_epi64(zLo, slabStart), zero), slabPlanes);
        const __m512i upper = _mm512_min_epi64(
            _mm512_max_epi64(_mm512_sub_epi64(_mm512_add_epi64(zHi, one), slabStart), lower), slabPlanes);
        const __m512i hiRow = _mm512_mullo_epi64(_mm512_add_epi64(yHi, one), rowPitch);
        const __m512i loRow = _mm512_mullo_epi64(yLo, rowPitch);
        const __m512i hiColumn = _mm512_add_epi64(xHi, one);
        const __m512i upperPlane = _mm512_mullo_epi64(upper, planePitch);
        const __m512i lowerPlane = _mm512_mullo_epi64(lower, planePitch);
        const __m512i corners[8] = {
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, hiRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, hiRow), xLo),
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, loRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(upperPlane, loRow), xLo),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, hiRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, hiRow), xLo),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, loRow), hiColumn),
            _mm512_add_epi64(_mm512_add_epi64(lowerPlane, loRow), xLo),
        };
        // Eight neighbours along a row (a dense map) read eight consecutive
        // entries at each corner: plain loads instead of gathers.
        const bool along = (sameInLanes(upperPlane, zero) & sameInLanes(lowerPlane, zero) &
                            sameInLanes(hiRow, zero) & sameInLanes(loRow, zero) & sameInLanes(hiColumn, lanes) &
                            sameInLanes(xLo, lanes)) == 0xff;
        constexpr unsigned shift = Packing<Word>::countShift;
        __m256 sums;
        __m256 counts;
        if constexpr (sizeof(Word) == 8) {
            __m512i v[8];
            for (int k = 0; k < 8; ++k) {
                v[k] = along ? _mm512_loadu_si512(entries + _mm_cvtsi128_si64(_mm512_castsi512_si128(corners[k])))
                             : _mm512_i64gather_epi64(corners[k], entries, 8);
            }
            const __m512i packed = _mm512_sub_epi64(
                _mm512_add_epi64(_mm512_sub_epi64(_mm512_sub_epi64(v[0], v[1]), v[2]), v[3]),
                _mm512_add_epi64(_mm512_sub_epi64(_mm512_sub_epi64(v[4], v[5]), v[6]), v[7]));
            sums = _mm512_cvtepi64_ps(_mm512_and_si512(packed, _mm512_set1_epi64((std::int64_t(1) << shift) - 1)));
            counts = _mm512_cvtepi64_ps(_mm512_srli_epi64(packed, shift));
        } else {
            __m256i v[8];
            for (int k = 0; k < 8; ++k) {
                v[k] = along ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                   entries + _mm_cvtsi128_si64(_mm512_castsi512_si128(corners[k]))))
                             : _mm512_i64gather_epi32(corners[k], entries, 4);
            }
            const __m256i packed = _mm256_sub_epi32(
                _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(v[0], v[1]), v[2]), v[3]),
                _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(v[4], v[5]), v[6]), v[7]));
            sums = _mm256_cvtepi32_ps(_mm256_and_si256(packed, _mm256_set1_epi32((1 << shift) - 1)));
            counts = _mm256_cvtepi32_ps(_mm256_srli_epi32(packed, shift));
        }
        _mm256_storeu_ps(out + i, _mm256_div_ps(sums, counts));
        for (int k = 0; k < 8; ++k) {
            if (beyond & (1u << k)) {
                queryPoints(table, in, plan, z0, planes, i + k, i + k + 1, out);
            }
        }
    }
    queryPoints(table, in, plan, z0, planes, i, end, out);
}
#pragma GCC diagnostic pop

bool chooseVectorQueries() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2");
}

const bool vectorQueries = chooseVectorQueries();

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
        const auto waitFor = [](const auto& done) {
            while (!done()) {
                _mm_pause();
            }
        };
#pragma omp parallel num_threads(teamSize) if (teamSize > 1)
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
            waitFor([&] { return scanned.load(std::memory_order_acquire) == scanParts; });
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
                    waitFor([&] { return built[c].load(std::memory_order_acquire); });
                }
            }
            float* out = inPlace ? porosity : scratch;
            if (vectorQueries) {
                queryPointsAvx512(table, in, plan, z0, planes, begin, end, out);
            } else {
                queryPoints(table, in, plan, z0, planes, begin, end, out);
            }
        }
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
#pragma omp parallel num_threads(teamSize) if (teamSize > 1)
    {
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < pointCount; ++i) {
            sums[i] = 0;
            counts[i] = 0;
        }
        for (std::int64_t slab = 0; slab < plan.slabCount; ++slab) {
            const std::int64_t z0 = plan.zFirst + slab * plan.slabPlanes;
            const std::int64_t planes = std::min(plan.slabPlanes, plan.zLast + 1 - z0);
            table.build(in, z0, planes, progress[slab], stop);
#pragma omp for schedule(dynamic, 1)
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
        }
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < pointCount; ++i) {
            scratch[i] = porosityOf(sums[i], counts[i]);
        }
    }
    return TableResults::inScratch;
}

}  // namespace

TableResults porositySummedTables(const PorosityInput& in, const TablePlan& plan, float* porosity, float* scratch,
                                  int teamSize, StopSignal& stop) {
    return plan.narrowWords ? runSummedTables<std::uint32_t>(in, plan, porosity, scratch, teamSize, stop)
                            : runSummedTables<std::uint64_t>(in, plan, porosity, scratch, teamSize, stop);
}

}  // namespace lithoscope
