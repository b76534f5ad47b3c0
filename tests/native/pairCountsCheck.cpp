// ctypes entry points around lithokit's pair counts at a capped kernel
// level, and around each popcount kernel on its own, so that every level the
// CPU runs can be compared with the portable one.
#include "cpuFeatures.h"
#include "pairCountKernels.h"
#include "pairCounts.h"

#include <cstdint>
#include <exception>

namespace {

lithoscope::PhaseSelection selectionOf(const std::uint8_t* labels, const std::uint8_t* mask, std::int64_t Z,
                                       std::int64_t Y, std::int64_t X, lithoscope::LabelVolume& maskVolume) {
    lithoscope::PhaseSelection selection;
    selection.image.data = labels;
    selection.image.extent = {Z, Y, X};
    selection.image.stride = {Y * X, X, 1};
    selection.phaseBits = 1;
    if (mask != nullptr) {
        maskVolume = selection.image;
        maskVolume.data = mask;
        selection.mask = &maskVolume;
    }
    return selection;
}

}  // namespace

extern "C" {

int pairCountsLevelUsable(int level) {
    return static_cast<int>(lithoscope::detectedIsaLevel()) >= level ? 1 : 0;
}

// Radial (axis < 0) or axis pair counts of phase 1 at kernel level `level`
// (0 portable … 3), into rows entries of phasePairs and pairs. Returns the
// number of rows, or −1 on an exception or when rows is too small.
std::int64_t pairCountsAtLevel(int level, const std::uint8_t* labels, const std::uint8_t* mask, std::int64_t Z,
                               std::int64_t Y, std::int64_t X, int axis, double maxDistance, int team,
                               std::int64_t rows, std::uint64_t* phasePairs, std::uint64_t* pairs) {
    try {
        lithoscope::capIsaLevel(static_cast<lithoscope::IsaLevel>(level));
        lithoscope::LabelVolume maskVolume;
        const lithoscope::PhaseSelection selection = selectionOf(labels, mask, Z, Y, X, maskVolume);
        const lithoscope::OwnedBox box = lithoscope::OwnedBox::whole(selection.image);
        lithoscope::StopSignal stop;
        lithoscope::PairCountTable table;
        if (axis < 0) {
            lithoscope::countRadialPairs(selection, maxDistance, box, team, stop, table);
        } else {
            lithoscope::countAxisPairs(selection, axis, static_cast<std::int64_t>(maxDistance), box, team, stop, table);
        }
        lithoscope::capIsaLevel(lithoscope::IsaLevel::avx512);
        const auto count = static_cast<std::int64_t>(table.pairs.size());
        if (count > rows) {
            return -1;
        }
        for (std::int64_t row = 0; row < count; ++row) {
            phasePairs[row] = table.phasePairs[static_cast<std::size_t>(row)];
            pairs[row] = table.pairs[static_cast<std::size_t>(row)];
        }
        return count;
    } catch (const std::exception&) {
        lithoscope::capIsaLevel(lithoscope::IsaLevel::avx512);
        return -1;
    }
}

// One kernel (0 portable, 1 popcount, 2 avx2) on streams of `words` words:
// Σ popcount(centre_i ∧ partner_j) over the centreCount × partnerCount pairs.
std::uint64_t pairCountsKernel(int kernel, const std::uint64_t* centre0, const std::uint64_t* centre1,
                               const std::uint64_t* partner0, const std::uint64_t* partner1, int centreCount,
                               int partnerCount, std::int64_t words) {
    const lithoscope::pairCountKernels::Run run{{centre0, centre1}, {partner0, partner1}, centreCount, partnerCount};
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
    case 2:
        return lithoscope::pairCountKernels::countAvx2(run, words);
    case 1:
        return lithoscope::pairCountKernels::countPopcount(run, words);
#endif
    default:
        return lithoscope::pairCountKernels::countPortable(run, words);
    }
}
}
