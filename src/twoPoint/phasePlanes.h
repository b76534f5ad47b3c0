// A label image's phase (and its mask) as packed bit planes: one bit per
// voxel, rows of 64-bit words along x, the bits past the row's end zero.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <cstdint>
#include <memory>

namespace lithoscope {

// Zeroless 64-byte aligned words: every word is written by whoever fills them.
class PackedWords {
public:
    PackedWords() = default;
    explicit PackedWords(std::int64_t words);
    std::uint64_t* data() { return start_; }
    const std::uint64_t* data() const { return start_; }
    bool empty() const { return start_ == nullptr; }

private:
    std::unique_ptr<std::uint64_t[]> storage_;
    std::uint64_t* start_ = nullptr;
};

struct PhasePlanes {
    std::int64_t Z = 0, Y = 0, X = 0;
    std::int64_t rowWords = 0;  // ⌈X / 64⌉
    PackedWords phase;          // the measured phase, inside the mask
    PackedWords inside;         // the mask; empty without one
    std::uint64_t phaseVoxels = 0;

    const std::uint64_t* phaseRow(std::int64_t z, std::int64_t y) const { return phase.data() + (z * Y + y) * rowWords; }
    const std::uint64_t* insideRow(std::int64_t z, std::int64_t y) const {
        return inside.data() + (z * Y + y) * rowWords;
    }
};

// Packs the selection on `team` threads. Polls stop between rows and returns
// early (planes incomplete) when it says stop.
void packPhasePlanes(const PhaseSelection& selection, int team, StopSignal& stop, PhasePlanes& planes);

}  // namespace lithoscope
