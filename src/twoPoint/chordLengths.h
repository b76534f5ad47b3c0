// Chord-length histogram along one axis: the maximal runs of phase voxels
// bounded on both sides by voxels inside the volume and the mask that are not
// of the phase. Runs reaching the volume's border or a voxel outside the mask
// are not chords of the volume and are not counted.
#pragma once

#include "common/labelVolume.h"
#include "common/workControl.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

struct ChordCountTable {
    std::vector<std::uint64_t> chords;  // entry L: chords of L voxels, L < the axis' extent
    std::uint64_t phaseVoxels = 0;
};

void countChords(const PhaseSelection& selection, int axis, int team, StopSignal& stop, ChordCountTable& table);

}  // namespace lithoscope
