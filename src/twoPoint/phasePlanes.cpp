/*
 * Turns the selected phase of a label image, and its mask if there is one, into bit planes with
 * one bit per voxel. packPhasePlanes sizes the planes and shares the image rows out to a team;
 * each row goes through a byte path that tests eight voxels at once, or a general path that loads
 * one label at a time. Both paths must give the same bits, with voxels outside the mask cleared
 * from the phase plane. Threads write separate rows and share only the voxel total and the stop
 * signal.
 */
#include "twoPoint/phasePlanes.h"

#include "common/portableBitCount.h"
#include "common/teamWork.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace lithoscope {

// Eight spare words leave room to move the start up to a 64-byte boundary: an address with
// remainder 16 skips 48 bytes, or 6 words. The words stay uninitialised.
PackedWords::PackedWords(std::int64_t words) : storage_(new std::uint64_t[static_cast<std::size_t>(words + 8)]) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    start_ = storage_.get() + ((64 - address % 64) % 64) / sizeof(std::uint64_t);
}

namespace {

// Adding 0x7f to a byte's low seven bits sets bit 7 unless they are all zero. The sum is at most
// 0xfe, so nothing carries into the next byte.
constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
constexpr std::uint64_t high1 = 0x8080808080808080ULL;

// Bit 7 of each byte set where that byte is nonzero.
inline std::uint64_t nonzeroBytes(std::uint64_t bytes) { return (((bytes & low7) + low7) | bytes) & high1; }

// Eight flags (bit 7 of each byte) gathered into the low eight bits, byte k to bit k.
inline std::uint64_t gatherFlags(std::uint64_t flags) { return ((flags >> 7) * 0x0102040810204080ULL) >> 56; }

// One row of single-byte labels and bytes of mask, both contiguous.
void packByteRow(const std::uint8_t* labels, const std::uint8_t* mask, bool phaseOccurs, std::uint8_t phase,
                 std::int64_t X, std::uint64_t* phaseWords, std::uint64_t* insideWords) {
    // The phase repeated in all eight bytes, so that XOR leaves a zero byte exactly where a label
    // matches: phase 3 gives 0x0303030303030303.
    const std::uint64_t spread = 0x0101010101010101ULL * phase;
    for (std::int64_t w = 0; w * 64 < X; ++w) {
        std::uint64_t phaseWord = 0, insideWord = 0;
        // A row of 70 voxels gives 64, then 6; bits 6 to 63 of the second word stay zero.
        const std::int64_t count = std::min<std::int64_t>(64, X - w * 64);
        std::int64_t b = 0;
        for (; b + 8 <= count; b += 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, labels + w * 64 + b, 8);
            std::uint64_t equal = phaseOccurs ? ~nonzeroBytes(bytes ^ spread) & high1 : 0;
            // Without a mask insideWord is not filled here, which is harmless because the caller
            // then passes no insideWords.
            if (mask != nullptr) {
                std::uint64_t maskBytes;
                std::memcpy(&maskBytes, mask + w * 64 + b, 8);
                const std::uint64_t in = nonzeroBytes(maskBytes);
                equal &= in;
                insideWord |= gatherFlags(in) << b;
            }
            phaseWord |= gatherFlags(equal) << b;
        }
        // The tail goes voxel by voxel, since an eight-byte load could read beyond the row.
        for (; b < count; ++b) {
            const std::int64_t x = w * 64 + b;
            const bool in = mask == nullptr || mask[x] != 0;
            phaseWord |= static_cast<std::uint64_t>(in && phaseOccurs && labels[x] == phase) << b;
            insideWord |= static_cast<std::uint64_t>(in) << b;
        }
        phaseWords[w] = phaseWord;
        if (insideWords != nullptr) {
            insideWords[w] = insideWord;
        }
    }
}

// Strides count bytes, as the pointers are char; the mask is tested by a single byte per voxel.
template <typename T>
void packRow(const char* labels, std::int64_t labelStride, const char* mask, std::int64_t maskStride,
             bool phaseOccurs, T phase, std::int64_t X, std::uint64_t* phaseWords, std::uint64_t* insideWords) {
    for (std::int64_t w = 0; w * 64 < X; ++w) {
        std::uint64_t phaseWord = 0, insideWord = 0;
        const std::int64_t count = std::min<std::int64_t>(64, X - w * 64);
        for (std::int64_t b = 0; b < count; ++b) {
            const std::int64_t x = w * 64 + b;
            const bool in = mask == nullptr || mask[x * maskStride] != 0;
            phaseWord |= static_cast<std::uint64_t>(in && phaseOccurs && loadLabel<T>(labels + x * labelStride) == phase)
                         << b;
            insideWord |= static_cast<std::uint64_t>(in) << b;
        }
        phaseWords[w] = phaseWord;
        if (insideWords != nullptr) {
            insideWords[w] = insideWord;
        }
    }
}

}  // namespace

void packPhasePlanes(const PhaseSelection& selection, int team, StopSignal& stop, PhasePlanes& planes) {
    const LabelVolume& image = selection.image;
    const LabelVolume* mask = selection.mask;
    planes.Z = image.extent[0];
    planes.Y = image.extent[1];
    planes.X = image.extent[2];
    planes.rowWords = (planes.X + 63) / 64;
    const std::int64_t rows = planes.Z * planes.Y, W = planes.rowWords;
    planes.phase = PackedWords(rows * W);
    if (mask != nullptr) {
        planes.inside = PackedWords(rows * W);
    }
    std::atomic<std::uint64_t> phaseVoxels{0};
    visitLabelType(image.type, [&](auto zero) {
        using T = decltype(zero);
        const T phase = static_cast<T>(selection.phaseBits);
        // The byte path needs labels and mask contiguous along x; strides along y and z don't
        // matter, because each row's start is looked up separately.
        const bool bytes = sizeof(T) == 1 && image.stride[2] == 1 && (mask == nullptr || mask->stride[2] == 1);
        runTeam(team, [&](TeamMember& member) {
            std::uint64_t ownVoxels = 0;
            member.forEachNoWait(rows, 16, [&](std::int64_t row) {
                // This return leaves only the current row, whose words then hold indeterminate
                // values, so after a stop neither the planes nor the total may be used.
                if (stop.stopRequested()) {
                    return;
                }
                const std::int64_t z = row / planes.Y, y = row % planes.Y;
                std::uint64_t* phaseWords = planes.phase.data() + row * W;
                std::uint64_t* insideWords = mask == nullptr ? nullptr : planes.inside.data() + row * W;
                const char* labels = image.at(z, y, 0);
                const char* maskRow = mask == nullptr ? nullptr : mask->at(z, y, 0);
                if (bytes) {
                    packByteRow(reinterpret_cast<const std::uint8_t*>(labels),
                                reinterpret_cast<const std::uint8_t*>(maskRow), selection.phaseOccurs,
                                static_cast<std::uint8_t>(phase), planes.X, phaseWords, insideWords);
                } else {
                    packRow<T>(labels, image.stride[2], maskRow, mask == nullptr ? 0 : mask->stride[2],
                               selection.phaseOccurs, phase, planes.X, phaseWords, insideWords);
                }
                // Counting whole words is exact because the bits past X are zero.
                for (std::int64_t w = 0; w < W; ++w) {
                    ownVoxels += portableBitCount(phaseWords[w]);
                }
            });
            // Each thread adds its total once; relaxed order is enough for a plain sum read after
            // the team has finished.
            phaseVoxels.fetch_add(ownVoxels, std::memory_order_relaxed);
        });
    });
    planes.phaseVoxels = phaseVoxels.load(std::memory_order_relaxed);
}

}  // namespace lithoscope
