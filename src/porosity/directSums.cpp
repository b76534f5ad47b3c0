/*
 * Computes porosities by visiting every voxel of each point's window, sharing no running totals
 * between points. Voxels of value 255 are left out and the others are capped at 100.
 * porosityDirect deals blocks of points to the team; each window is summed in pieces of whole
 * planes, with the stop signal polled before each piece, and its sum and count then give the
 * result. directWindowTotals runs the same kernels over one window in a single call, without
 * polling. The kernels add to the caller's sum and count, which must therefore start at zero for a
 * fresh window.
 */
#include "porosity/directSums.h"

#include "common/cpuFeatures.h"
#include "common/teamWork.h"

#include <immintrin.h>

#include <algorithm>

namespace lithoscope {

namespace {

// Adds one row of voxels to the window's sum and count. Branch-free so the
// compiler can vectorise it; 32-bit partial sums are safe for 2^24 voxels
// (at most 100 each) and are flushed into the 64-bit totals per chunk.
inline void accumulateRow(const std::uint8_t* row, std::int64_t length, std::uint64_t& sum,
                          std::uint64_t& count) {
    constexpr std::int64_t chunkLength = std::int64_t(1) << 24;
    while (length > 0) {
        const std::int64_t chunk = std::min(length, chunkLength);
        std::uint32_t chunkSum = 0;
        std::uint32_t chunkCount = 0;
        for (std::int64_t x = 0; x < chunk; ++x) {
            const std::uint32_t v = row[x];
            // 1 or 0, used as a factor in place of a branch: a voxel of 130 adds 100 to the sum
            // and 1 to the count, a voxel of 255 adds nothing to either.
            const std::uint32_t counted = v != 255u;
            chunkCount += counted;
            chunkSum += counted * std::min(v, 100u);
        }
        sum += chunkSum;
        count += chunkCount;
        row += chunk;
        length -= chunk;
    }
}

// The planes zLo to zHi, both included, come from the arguments and not from w, so that a caller
// can pass a window piece by piece; w gives only the rows and columns.
void planesPortable(const std::uint8_t* image, std::int64_t d1, std::int64_t d2, std::int64_t zLo,
                    std::int64_t zHi, const Window& w, std::uint64_t& sum, std::uint64_t& count) {
    const std::int64_t width = w.width();
    for (std::int64_t z = zLo; z <= zHi; ++z) {
        const std::uint8_t* row = image + (z * d1 + w.yLo) * d2 + w.xLo;
        for (std::int64_t y = w.yLo; y <= w.yHi; ++y, row += d2) {
            accumulateRow(row, width, sum, count);
        }
    }
}

// One masked 64-byte load per row of up to 64 voxels: rows of short windows
// cost one step each, and nothing past the row is read.
// Needs IsaLevel::avx512.
LITHOSCOPE_TARGET_AVX512 void planesAvx512(const std::uint8_t* image, std::int64_t d1, std::int64_t d2,
                                           std::int64_t zLo, std::int64_t zHi, const Window& w, std::uint64_t& sum,
                                           std::uint64_t& count) {
    const __m512i limit = _mm512_set1_epi8(100);
    const __m512i ignored = _mm512_set1_epi8(static_cast<char>(255));
    const __m512i zero = _mm512_setzero_si512();
    const std::int64_t width = w.width();
    const std::int64_t fullChunks = width / 64;
    const unsigned rest = static_cast<unsigned>(width % 64);
    // A width of 70 gives one full chunk and rest = 6, so the mask is ~0 >> 58 = 0x3f. A rest of 0
    // is kept apart because shifting a 64-bit value by 64 is undefined.
    const __mmask64 restMask = rest == 0 ? __mmask64(0) : (~__mmask64(0) >> (64 - rest));
    __m512i sums = zero;
    std::uint64_t counted = 0;
    for (std::int64_t z = zLo; z <= zHi; ++z) {
        const std::uint8_t* row = image + (z * d1 + w.yLo) * d2 + w.xLo;
        for (std::int64_t y = w.yLo; y <= w.yHi; ++y, row += d2) {
            const std::uint8_t* p = row;
            for (std::int64_t c = 0; c < fullChunks; ++c, p += 64) {
                const __m512i v = _mm512_loadu_si512(p);
                const __mmask64 keep = _mm512_cmpneq_epi8_mask(v, ignored);
                // Bytes outside keep become 0, the others at most 100. The byte sums go straight
                // into 64-bit lanes, at most 800 per lane and load.
                sums = _mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_maskz_min_epu8(keep, v, limit), zero));
                counted += static_cast<std::uint64_t>(_mm_popcnt_u64(keep));
            }
            if (rest != 0) {
                const __m512i v = _mm512_maskz_loadu_epi8(restMask, p);
                // The compare is masked too: the bytes past the row load as 0, differ from 255 and
                // would otherwise be counted as voxels.
                const __mmask64 keep = _mm512_mask_cmpneq_epi8_mask(restMask, v, ignored);
                sums = _mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_maskz_min_epu8(keep, v, limit), zero));
                counted += static_cast<std::uint64_t>(_mm_popcnt_u64(keep));
            }
        }
    }
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, sums);
    for (const std::uint64_t lane : lanes) {
        sum += lane;
    }
    count += counted;
}

using PlanesKernel = void (*)(const std::uint8_t*, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              const Window&, std::uint64_t&, std::uint64_t&);

// The AVX-512 kernel must run only where the processor supports it; both kernels give the same
// integer totals.
PlanesKernel chooseKernel() {
    return isaLevelUsable(IsaLevel::avx512) ? planesAvx512 : planesPortable;
}

// Voxels between two polls of the stop signal inside one large window.
constexpr std::int64_t pollVoxels = std::int64_t(1) << 22;

// The window's totals, in pieces of whole planes between polls; false when stopped.
bool windowTotalsPolled(PlanesKernel planesKernel, const PorosityInput& in, const Window& w, std::uint64_t& sum,
                        std::uint64_t& count, StopSignal& stop) {
    // The window must not be empty, or the division below could be by zero; porosityDirect checks
    // this first.
    const std::int64_t planeVoxels = (w.yHi - w.yLo + 1) * w.width();
    // A 100 × 100 plane gives 4194304 / 10000 = 419 planes per piece. A plane larger than
    // pollVoxels gives 0, raised to 1 so that the loop advances.
    const std::int64_t planesPerPiece = std::max<std::int64_t>(1, pollVoxels / planeVoxels);
    for (std::int64_t z = w.zLo; z <= w.zHi; z += planesPerPiece) {
        if (stop.stopRequested()) {
            return false;
        }
        planesKernel(in.image, in.d1, in.d2, z, std::min(w.zHi, z + planesPerPiece - 1), w, sum, count);
    }
    return true;
}

}  // namespace

// Adds to sum and count without resetting them; an empty window leaves both as they were.
void directWindowTotals(const PorosityInput& in, const Window& window, std::uint64_t& sum, std::uint64_t& count) {
    if (!window.empty()) {
        chooseKernel()(in.image, in.d1, in.d2, window.zLo, window.zHi, window, sum, count);
    }
}

void porosityDirect(const PorosityInput& in, float* results, int teamSize, StopSignal& stop) {
    const std::int64_t pointCount = in.pointCount;
    // Blocks small enough to share a few heavy points among the team.
    const std::int64_t blockLength =
        std::max<std::int64_t>(1, std::min<std::int64_t>(256, pointCount / (16 * std::int64_t(teamSize))));
    // Rounded up to take in a short last block: 1000 points on 4 threads give blocks of 1000 / 64
    // = 15 points, 67 in all, the last with 10. No points give no blocks.
    const std::int64_t blockCount = (pointCount + blockLength - 1) / blockLength;
    const PlanesKernel planesKernel = chooseKernel();
    parallelFor(teamSize, blockCount, 1, [&](std::int64_t block) {
        // After a stop, blocks not yet begun return at once.
        if (stop.stopRequested()) {
            return;
        }
        const std::int64_t end = std::min(pointCount, (block + 1) * blockLength);
        for (std::int64_t i = block * blockLength; i < end; ++i) {
            const Window w = windowOf(in, i);
            std::uint64_t sum = 0;
            std::uint64_t count = 0;
            // An empty window skips the kernel and passes on zero sum and count. A stop leaves the
            // loop before the store, so no result comes from a partly summed window.
            if (!w.empty() && !windowTotalsPolled(planesKernel, in, w, sum, count, stop)) {
                break;
            }
            // Blocks do not overlap, so threads write separate elements without locking.
            results[i] = porosityOf(sum, count);
        }
    });
}

}  // namespace lithoscope
