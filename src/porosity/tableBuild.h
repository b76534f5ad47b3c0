// The summed tables of the porosity: one word per voxel packing the clamped
// value and the count, summed over planes, rows and columns, slab by slab,
// with the working arrays they live in.
#pragma once

#include "common/largeArrays.h"
#include "common/teamWork.h"
#include "common/workControl.h"
#include "porosity/window.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace lithoscope {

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

inline std::int64_t chunkCountFor(std::int64_t planes) {
    return std::min(planes, maxChunks);
}

// Most slab planes whose table and chunk columns fit in `available` planes.
inline std::int64_t planesWithin(std::int64_t available) {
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
                    ChunkProgress& progress, bool mayStop, StopSignal& stop) const;

    // The whole table, by every member of the caller's team with the same
    // fresh progress; returns when it is built (or, after a stop, unfinished:
    // the caller asks).
    void build(const PorosityInput& in, std::int64_t z0, std::int64_t planes, ChunkProgress& progress,
               TeamMember& member, StopSignal& stop) const;

private:
    Word* plane(std::int64_t l) const { return entries_ + l * planePitch_; }
    Word* column(std::int64_t slot) const { return columns_ + slot * planePitch_; }

    // A chunk's first plane: the plane's voxels plus the column totals of
    // every plane before it, summed over rows and columns.
    void firstPlane(const std::uint8_t* source, std::int64_t d1, std::int64_t d2, const Word* before,
                    Word* p) const;
    // One image plane summed over rows and columns, plus the plane before.
    void nextPlane(const std::uint8_t* source, std::int64_t d1, std::int64_t d2, const Word* previous,
                   Word* p) const;

    Word* entries_;
    std::int64_t rowPitch_;
    std::int64_t planePitch_;
    std::int64_t chunkPlanes_;
    Word* columns_;
};

extern template class SlabTable<std::uint32_t>;
extern template class SlabTable<std::uint64_t>;

}  // namespace lithoscope
