#include "correlation/accumulation.h"

#include "common/teamWork.h"

#include <immintrin.h>

// GCC's AVX-512 headers start some intrinsics from a deliberately undefined
// register, which -Wuninitialized reports once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <climits>
#include <cmath>

namespace lithoscope {

namespace {

// The centres are summed in chunks of this many layout positions, copied into
// a buffer with zeros at the positions that are no centres and past the end,
// so that the vector kernels run over whole chunks: a product with a zero adds
// nothing.
constexpr std::int64_t chunkCentres = 512;
constexpr std::int64_t bufferPad = 64;

// The integers as 16-bit values. Each (z, y) row is laid out by phases of
// the centre step along x: x = p + j·s lies at p·phaseLength + j, so that the
// centres of a row and their partners at any offset are contiguous. Planes
// are padded off multiples of the cache's set stride: with power-of-two
// extents, the partners in a kernel's planes would otherwise share cache sets.
struct IntegerLayout {
    std::int64_t layoutStep = 1, phaseLength = 0, rowStride = 0, planeStride = 0;
    std::vector<std::int16_t> values;

    std::int64_t position(std::int64_t x) const { return (x % layoutStep) * phaseLength + x / layoutStep; }
};

IntegerLayout layOut(const float* field, const CentreGrid& grid, IntegerReading reading, int teamSize,
                     StopSignal& stop) {
    IntegerLayout layout;
    // A single centre per row needs no phases (and a step beyond the row no room).
    layout.layoutStep = grid.nx > 1 ? static_cast<std::int64_t>(grid.step) : 1;
    layout.phaseLength = (grid.X + layout.layoutStep - 1) / layout.layoutStep;
    layout.rowStride = layout.layoutStep * layout.phaseLength;
    layout.planeStride = grid.Y * layout.rowStride + 40;
    const std::int64_t rows = grid.Z * grid.Y;
    layout.values.assign(static_cast<std::size_t>(grid.Z * layout.planeStride + bufferPad), 0);
    const double scale = std::ldexp(1.0, -reading.exponent);
    const bool indicator = reading.indicator;
    parallelFor(teamSize, rows, 16, [&](std::int64_t row) {
        if (stop.stopRequested()) {
            return;
        }
        const float* source = field + row * grid.X;
        std::int16_t* target = layout.values.data() + (row / grid.Y) * layout.planeStride + (row % grid.Y) * layout.rowStride;
        const std::int64_t phases = layout.layoutStep;
        for (std::int64_t phase = 0; phase < phases; ++phase) {
            std::int16_t* phaseRow = target + phase * layout.phaseLength;
            for (std::int64_t x = phase, j = 0; x < grid.X; x += phases, ++j) {
                const float v = source[x];
                phaseRow[j] = indicator ? static_cast<std::int16_t>(v != 0.0f)
                                        : static_cast<std::int16_t>(static_cast<double>(v) * scale);
            }
        }
    });
    return layout;
}

// The kernels add the products of the chunk's centres with the partners at
// each entry's displacement into the entry's shell accumulator: 64-bit totals
// in the portable kernel, 32-bit vector lanes in the others (moved into 64-bit
// totals by flushLanes before they can overflow).
void entriesPortable(const std::int16_t* centres, const std::int16_t* origin, const std::int64_t* displacements,
                     const std::int32_t* shells, std::int64_t entries, std::int64_t n, std::int64_t* totals) {
    for (std::int64_t e = 0; e < entries; ++e) {
        const std::int16_t* partners = origin + displacements[e];
        std::int64_t total = 0;
        for (std::int64_t start = 0; start < n; start += 64) {
            // 64 products of at most 2^24 each fit a 32-bit sum.
            const std::int64_t end = std::min(n, start + 64);
            std::int32_t part = 0;
            for (std::int64_t i = start; i < end; ++i) {
                part += static_cast<std::int32_t>(centres[i]) * static_cast<std::int32_t>(partners[i]);
            }
            total += part;
        }
        totals[shells[e]] += total;
    }
}

LITHOSCOPE_TARGET_AVX2 void entriesAvx2(const std::int16_t* centres, const std::int16_t* origin,
                                        const std::int64_t* displacements, const std::int32_t* shells,
                                        std::int64_t entries, std::int64_t n, std::int32_t* lanes) {
    const std::int64_t vectors = (n + 15) / 16;
    for (std::int64_t e = 0; e < entries; ++e) {
        const std::int16_t* partners = origin + displacements[e];
        __m256i* target = reinterpret_cast<__m256i*>(lanes) + shells[e];
        __m256i sum = _mm256_load_si256(target);
        for (std::int64_t k = 0; k < vectors; ++k) {
            const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(centres + 16 * k));
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(partners + 16 * k));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(c, p));
        }
        _mm256_store_si256(target, sum);
    }
}

LITHOSCOPE_TARGET_AVX2 void flushAvx2(std::int32_t* lanes, std::size_t shellCount, std::int64_t* totals) {
    for (std::size_t shell = 0; shell < shellCount; ++shell) {
        __m256i* source = reinterpret_cast<__m256i*>(lanes) + shell;
        const __m256i sum = _mm256_load_si256(source);
        const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(sum)),
                                              _mm256_cvtepi32_epi64(_mm256_extracti128_si256(sum, 1)));
        alignas(32) std::int64_t parts[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(parts), wide);
        totals[shell] += (parts[0] + parts[1]) + (parts[2] + parts[3]);
        _mm256_store_si256(source, _mm256_setzero_si256());
    }
}

LITHOSCOPE_TARGET_AVX512 void entriesAvx512(const std::int16_t* centres,
                                            const std::int16_t* origin,
                                            const std::int64_t* displacements,
                                            const std::int32_t* shells, std::int64_t entries,
                                            std::int64_t n, std::int32_t* lanes) {
    const std::int64_t vectors = (n + 31) / 32;
    for (std::int64_t e = 0; e < entries; ++e) {
        const std::int16_t* partners = origin + displacements[e];
        std::int32_t* target = lanes + 16 * static_cast<std::int64_t>(shells[e]);
        __m512i sum = _mm512_load_si512(target);
        for (std::int64_t k = 0; k < vectors; ++k) {
            sum = _mm512_add_epi32(
                sum, _mm512_madd_epi16(_mm512_load_si512(centres + 32 * k), _mm512_loadu_si512(partners + 32 * k)));
        }
        _mm512_store_si512(target, sum);
    }
}

LITHOSCOPE_TARGET_AVX512 void flushAvx512(std::int32_t* lanes, std::size_t shellCount,
                                          std::int64_t* totals) {
    for (std::size_t shell = 0; shell < shellCount; ++shell) {
        std::int32_t* source = lanes + 16 * shell;
        const __m512i sum = _mm512_load_si512(source);
        const __m512i wide = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(sum)),
                                              _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sum, 1)));
        totals[shell] += _mm512_reduce_add_epi64(wide);
        _mm512_store_si512(source, _mm512_setzero_si512());
    }
}

}  // namespace

void accumulateIntegerProducts(const float* field, const CentreGrid& grid, const ShellIndexKernel& kernel,
                               IntegerReading reading, IsaLevel level, int teamSize, StopSignal& stop,
                               std::vector<std::int64_t>& integerSums) {
    const std::size_t shellCount = integerSums.size();
    std::fill(integerSums.begin(), integerSums.end(), 0);
    if (grid.centres() == 0 || kernel.entryCount() == 0) {
        return;
    }
    const IntegerLayout layout = layOut(field, grid, reading, teamSize, stop);
    if (stop.stopRequested()) {
        return;
    }
    const std::int64_t hz = grid.halfSize[0], hy = grid.halfSize[1], hx = grid.halfSize[2];
    const std::int64_t rowStride = layout.rowStride, planeStride = layout.planeStride;

    // Displacements of the entries from a centre in the layout, in box order:
    // neighbouring entries share most of their partners' cache lines.
    std::vector<std::int64_t> displacements(kernel.entryCount());
    const std::int64_t centreAt = layout.position(hx);
    forEachEntry(kernel, [&](std::size_t e, std::int32_t dz, std::int32_t dy, std::int32_t dx) {
        displacements[e] = dz * planeStride + dy * rowStride + layout.position(hx + dx) - centreAt;
    });

    // The entries are cut into segments in which no shell gets more entries
    // than its 32-bit lanes can add: at most flushLimit pair sums of at most
    // 2·largest² each, with one pair sum per 16 centres of a chunk and entry.
    const std::int64_t largest = std::max<std::int32_t>(1, reading.largest);
    const std::int64_t flushLimit = INT_MAX / (2 * largest * largest);
    // With step 1 the centres of a plane are one span of the layout (the row
    // margins between them zeroed), else each row's centres are one span.
    const bool planeSpans = layout.layoutStep == 1 && grid.step == 1;
    const std::int64_t spans = planeSpans ? grid.nz : grid.nz * grid.ny;
    const std::int64_t spanLength = planeSpans ? (grid.ny - 1) * rowStride + grid.nx : grid.nx;
    const std::int64_t pairSumsPerEntry = (std::min(chunkCentres, spanLength) + 15) / 16;
    const std::int64_t entriesPerShell = std::max<std::int64_t>(1, flushLimit / pairSumsPerEntry);
    std::vector<std::int64_t> segmentEnds;
    {
        std::vector<std::int64_t> held(shellCount, 0);
        for (std::size_t e = 0; e < kernel.entryCount(); ++e) {
            const auto shell = static_cast<std::size_t>(kernel.entryShells[e]);
            if (held[shell] == entriesPerShell) {
                segmentEnds.push_back(static_cast<std::int64_t>(e));
                std::fill(held.begin(), held.end(), 0);
            }
            ++held[shell];
        }
        segmentEnds.push_back(static_cast<std::int64_t>(kernel.entryCount()));
    }

    const std::int64_t chunksPerSpan = (spanLength + chunkCentres - 1) / chunkCentres;
    const std::int64_t units = spans * chunksPerSpan;
    const auto stride = static_cast<std::int64_t>(grid.step);
    const std::int32_t* shells = kernel.entryShells.data();
    std::vector<std::int64_t> threadSums(static_cast<std::size_t>(teamSize) * shellCount, 0);
    runTeam(teamSize, [&](TeamMember& member) {
        std::int64_t* sums = &threadSums[static_cast<std::size_t>(member.index()) * shellCount];
        alignas(64) std::int16_t centres[chunkCentres + bufferPad];
        // One vector of 32-bit lanes per shell (16 lanes: the widest kernel's).
        std::vector<std::int32_t> laneStore(16 * shellCount + 16, 0);
        std::int32_t* lanes = reinterpret_cast<std::int32_t*>(
            (reinterpret_cast<std::uintptr_t>(laneStore.data()) + 63) & ~std::uintptr_t(63));
        member.forEachNoWait(units, 4, [&](std::int64_t unit) {
            if (stop.stopRequested()) {
                return;
            }
            // Consecutive units take the same chunk of consecutive spans, whose
            // partners overlap in all but one plane (or row) and stay in cache.
            const std::int64_t span = unit % spans, chunk = unit / spans;
            const std::int64_t cz = hz + (planeSpans ? span : span / grid.ny) * stride;
            const std::int64_t cy = hy + (planeSpans ? 0 : (span % grid.ny) * stride);
            const std::int64_t firstCentre = chunk * chunkCentres;
            const std::int64_t n = std::min(chunkCentres, spanLength - firstCentre);
            const std::int16_t* origin = layout.values.data() + cz * planeStride + cy * rowStride + centreAt + firstCentre;
            std::fill(centres, centres + chunkCentres + bufferPad, std::int16_t(0));
            if (planeSpans) {
                std::int64_t inRow = firstCentre % rowStride;
                for (std::int64_t q = 0; q < n; ++q) {
                    if (inRow < grid.nx) {
                        centres[q] = origin[q];
                    }
                    inRow = inRow + 1 == rowStride ? 0 : inRow + 1;
                }
            } else {
                std::copy(origin, origin + n, centres);
            }
            std::int64_t first = 0;
            for (const std::int64_t end : segmentEnds) {
                const std::int64_t* segment = displacements.data() + first;
                if (level >= IsaLevel::avx512) {
                    entriesAvx512(centres, origin, segment, shells + first, end - first, n, lanes);
                    flushAvx512(lanes, shellCount, sums);
                } else if (level >= IsaLevel::avx2) {
                    entriesAvx2(centres, origin, segment, shells + first, end - first, n, lanes);
                    flushAvx2(lanes, shellCount, sums);
                } else {
                    entriesPortable(centres, origin, segment, shells + first, end - first, n, sums);
                }
                first = end;
            }
        });
    });
    for (int thread = 0; thread < teamSize; ++thread) {
        for (std::size_t shell = 0; shell < shellCount; ++shell) {
            integerSums[shell] += threadSums[static_cast<std::size_t>(thread) * shellCount + shell];
        }
    }
}

}  // namespace lithoscope
