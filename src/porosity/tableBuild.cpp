/*
 * Turns one slab of image planes into a table of three-dimensional prefix sums, split into chunks
 * that threads take from a shared counter. A chunk totals its own voxels per column, waits for the
 * running totals of the chunk before and adds them to its own, then writes its table planes. Only
 * the middle step runs one chunk after another. The counters in ChunkProgress carry that order, so
 * they must start at zero for each build.
 */
#include "porosity/tableBuild.h"

#include <algorithm>
#include <cstdlib>

namespace lithoscope {

template <typename Word>
void SlabTable<Word>::buildChunk(const PorosityInput& in, std::int64_t z0, std::int64_t planes, std::int64_t c,
                                 ChunkProgress& progress, bool mayStop, StopSignal& stop) const {
    const std::int64_t chunks = chunksFor(planes);
    const std::int64_t planeVoxels = in.d1 * in.d2;
    const std::uint8_t* slab = in.image + z0 * planeVoxels;
    const auto stopped = [&] { return mayStop && stop.stopRequested(); };
    // In a table made for 130 planes a chunk has 3 planes, which gives 44 chunks. Chunk 1 then has
    // last = 6: it totals slab planes 3 … 5 and writes local planes 4 … 6.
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
    waitUntil([&] { return progress.summed.load(std::memory_order_acquire) >= c; });
    if (totals != nullptr) {
        const Word* before = column(c);
        for (std::int64_t j = 0; j < planeVoxels; ++j) {
            totals[j] += before[j];
        }
    }
    // Pairs with the acquire above: whoever sees c + 1 may read slot c + 1. It says nothing about
    // this chunk's table planes, which are still to be written.
    progress.summed.store(c + 1, std::memory_order_release);
    for (std::int64_t l = c * chunkPlanes_ + 1; l <= last && !stopped(); ++l) {
        const std::uint8_t* source = slab + (l - 1) * planeVoxels;
        // The plane before belongs to another chunk and may not be written yet, so the first plane
        // starts from column totals instead.
        if (l == c * chunkPlanes_ + 1) {
            firstPlane(source, in.d1, in.d2, column(c), plane(l));
        } else {
            nextPlane(source, in.d1, in.d2, plane(l - 1), plane(l));
        }
    }
}

template <typename Word>
void SlabTable<Word>::build(const PorosityInput& in, std::int64_t z0, std::int64_t planes, ChunkProgress& progress,
                            TeamMember& member, StopSignal& stop) const {
    const std::int64_t chunks = chunksFor(planes);
    // Relaxed order is enough to hand out each index once and in ascending order; the column
    // totals are published through summed.
    for (std::int64_t c = progress.taken.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = progress.taken.fetch_add(1, std::memory_order_relaxed)) {
        buildChunk(in, z0, planes, c, progress, true, stop);
    }
    // Other members may still be writing planes when the counter runs out, so even one that got no
    // chunk has to wait here.
    member.barrier();
}

template <typename Word>
void SlabTable<Word>::firstPlane(const std::uint8_t* source, std::int64_t d1, std::int64_t d2, const Word* before,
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

template <typename Word>
void SlabTable<Word>::nextPlane(const std::uint8_t* source, std::int64_t d1, std::int64_t d2, const Word* previous,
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
            // The earlier planes' rows above y are in both above and previousRow, so they are
            // taken off once. With a count of one per voxel, l = 2, y = 1 and x = 2 give 2 + 4 + 4
            // − 2 = 8 = 2·2·2.
            row[x] += above[x] + previousRow[x] - previousAbove[x];
        }
    }
}

template class SlabTable<std::uint32_t>;
template class SlabTable<std::uint64_t>;

}  // namespace lithoscope
