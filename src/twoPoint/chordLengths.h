// Chord-length histogram along one axis: the maximal runs of phase voxels
// bounded on both sides by voxels inside the volume and the mask that are not
// of the phase. Runs reaching the volume's border or a voxel outside the mask
// are not chords of the volume and are not counted.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"
#include "twoPoint/latticeLines.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

struct ChordCountTable {
    std::vector<std::uint64_t> chords;  // entry L: chords of L voxels, L < the axis' extent
    std::uint64_t phaseVoxels = 0;
};

void countChords(const PhaseSelection& selection, int axis, int team, StopSignal& stop, ChordCountTable& table);

// Chords along the lines of `lines` (any lattice direction, wrapping or
// not), entries 0 … the longest line's length. With `trimmed`, as above;
// without, every maximal run of phase voxels, also where the border or a
// voxel outside the mask cuts it, at the length it has inside. A wrapping
// line wholly in the phase has no end: it is a chord of the line's length
// only without `trimmed`.
void countChordsAlong(const PhaseSelection& selection, const LatticeLines& lines, bool trimmed, int team,
                      StopSignal& stop, ChordCountTable& table);

}  // namespace lithoscope
