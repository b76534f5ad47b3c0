#include "correlation/bitPlanes/bitPlanes.h"

#include "common/cpuFeatures.h"
#include "common/teamWork.h"
#include "correlation/bitPlanes/bundles.h"
#include "correlation/bitPlanes/passKernels.h"

#include <algorithm>
#include <cstring>

// Layout. With centre spacing s, voxel x belongs to x-phase x mod s at packed
// index x div s, and row y to row slot (y mod s)·Qy + y div s, Qy = ⌈Y / s⌉:
// consecutive centres of a row, and consecutive centre rows, are then adjacent
// bits and adjacent slots in one phase. Every plane of the field is packed once
// per x-phase as word columns ([word][row slot], stride rowStride), so that
//  - a centre plane (only centre bits, centre rows in order) pairs block by
//    block with a partner plane that is the packed plane of z + dz, shifted
//    along x by the offset's packed shift once per (z + dz, dx), and
//  - dy is only a fixed displacement of the partner's row slots.
// The count of one offset over one centre plane is then one run of word pairs.
// Work is split over (partner plane, |dx|) items; every count is an exact
// integer, so no split or kernel changes the result.

namespace lithoscope {

namespace {

using bitPlanes::blockWords;
using bitPlanes::Bundle;
using bitPlanes::DxBundles;
using bitPlanes::PlanePass;
using bitPlanes::Variant;

using CountPass = std::uint64_t (*)(const PlanePass&, const std::int64_t*, std::int64_t);

std::int64_t centreCount(std::int64_t extent, std::int64_t halfSize, std::int64_t step) {
    const std::int64_t span = extent - 2 * halfSize;
    return span <= 0 ? 0 : (span - 1) / step + 1;
}

std::int64_t roundUp(std::int64_t value, std::int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// The word holding bit `bit` of a packed row.
std::int64_t wordOf(std::int64_t bit) { return bit >> 6; }

// Words of 64-byte aligned storage, zeroed.
class AlignedWords {
public:
    explicit AlignedWords(std::int64_t words) : storage_(static_cast<std::size_t>(words + blockWords), 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        start_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(std::uint64_t);
    }
    std::uint64_t* data() { return start_; }
    const std::uint64_t* data() const { return start_; }

private:
    std::vector<std::uint64_t> storage_;
    std::uint64_t* start_;
};

// Copies `count` slots of a column read `shift` bits further along x (bits
// shift … shift + 63 of each packed row, from this column and the next), masked.
inline void shiftColumn(const std::uint64_t* column, std::int64_t rowStride, unsigned shift, std::uint64_t mask,
                        std::uint64_t* out, std::int64_t count) {
    const std::uint64_t* next = column + rowStride;
    if (shift == 0) {
        for (std::int64_t slot = 0; slot < count; ++slot) {
            out[slot] = column[slot] & mask;
        }
    } else {
        for (std::int64_t slot = 0; slot < count; ++slot) {
            out[slot] = ((column[slot] >> shift) | (next[slot] << (64 - shift))) & mask;
        }
    }
}

// Words of packed field allowed beyond four times the field's bits.
constexpr std::int64_t directSlack = std::int64_t(1) << 16;

// Every centre against every offset, byte by byte: for steps whose packed
// phases would take too much memory.
void countDirectly(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X, std::int64_t s,
                   const std::array<std::int64_t, 3>& halfSize, const std::vector<KernelOffset>& offsets, int team,
                   StopSignal& stop, std::vector<std::uint64_t>& nonzeroPairs) {
    const std::int64_t hz = halfSize[0], hy = halfSize[1], hx = halfSize[2];
    const std::int64_t ncz = centreCount(Z, hz, s), ncy = centreCount(Y, hy, s);
    std::vector<std::int64_t> displacement(offsets.size());
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        displacement[k] = (offsets[k].dz * Y + offsets[k].dy) * X + offsets[k].dx;
    }
    std::vector<std::vector<std::uint64_t>> threadPairs(static_cast<std::size_t>(team),
                                                        std::vector<std::uint64_t>(nonzeroPairs.size(), 0));
    runTeam(team, [&](TeamMember& member) {
        std::vector<std::uint64_t>& pairs = threadPairs[static_cast<std::size_t>(member.index())];
        member.forEachNoWait(ncz * ncy, 1, [&](std::int64_t row) {
            if (stop.stopRequested()) {
                return;
            }
            const std::int64_t cz = hz + row / ncy * s, cy = hy + row % ncy * s;
            for (std::int64_t cx = hx; cx < X - hx; cx += s) {
                const std::uint8_t* centre = nonzero + (cz * Y + cy) * X + cx;
                if (*centre == 0) {
                    continue;
                }
                for (std::size_t k = 0; k < offsets.size(); ++k) {
                    pairs[static_cast<std::size_t>(offsets[k].shell)] += centre[displacement[k]] != 0 ? 1 : 0;
                }
            }
        });
    });
    if (stop.stopRequested()) {
        return;
    }
    for (const std::vector<std::uint64_t>& pairs : threadPairs) {
        for (std::size_t shell = 0; shell < pairs.size(); ++shell) {
            nonzeroPairs[shell] += pairs[shell];
        }
    }
}

// The pass counter of the widest level that may run.
CountPass passCounter() {
    switch (chosenIsaLevel()) {
    case IsaLevel::avx512:
        return bitPlanes::countPassAvx512;
    case IsaLevel::avx2:
        return bitPlanes::countPassAvx2;
    case IsaLevel::popcount:
        return bitPlanes::countPassPopcount;
    case IsaLevel::portable:
        break;
    }
    return bitPlanes::countPassPortable;
}

}  // namespace

void countNonzeroPairs(const std::uint8_t* nonzero, std::int64_t Z, std::int64_t Y, std::int64_t X,
                       std::uint64_t step, const std::array<std::int64_t, 3>& kernelHalfSize,
                       const std::vector<KernelOffset>& offsets, int teamSize,
                       StopSignal& stop, std::vector<std::uint64_t>& nonzeroPairs) {
    if (step == 0) {
        return;
    }
    const std::int64_t hz = kernelHalfSize[0], hy = kernelHalfSize[1], hx = kernelHalfSize[2];
    // Any step beyond the longest extent places the same one centre per axis as that extent.
    const std::int64_t s = static_cast<std::int64_t>(std::min<std::uint64_t>(step, std::max({Z, Y, X, std::int64_t(1)})));
    const std::int64_t ncz = centreCount(Z, hz, s), ncy = centreCount(Y, hy, s), ncx = centreCount(X, hx, s);
    if (offsets.empty() || ncz == 0 || ncy == 0 || ncx == 0) {
        return;
    }
    const int team = std::max(1, teamSize);

    // Packed field: per plane and x-phase, wordsPerRow columns of rowStride slots.
    const std::int64_t rowsPerPhase = (Y + s - 1) / s;
    const std::int64_t rowStride = roundUp(s * rowsPerPhase + blockWords - 1, blockWords);
    const std::int64_t centreWords = (ncx + 63) / 64;
    const std::int64_t maxShift = (2 * hx) / s;
    const std::int64_t wordsPerRow = std::max((X + s - 1) / s + 63, 64 * (wordOf(maxShift) + centreWords)) / 64 + 1;
    const std::int64_t phaseWords = wordsPerRow * rowStride;
    // Every x-phase row keeps at least two words, so long steps inflate the
    // packed field; they also leave few centres, which the direct count visits.
    if (Z * s * phaseWords > 4 * ((Z * Y * X + 63) / 64) + directSlack) {
        countDirectly(nonzero, Z, Y, X, s, kernelHalfSize, offsets, team, stop, nonzeroPairs);
        return;
    }
    const CountPass countPass = passCounter();
    std::vector<Variant> variants;
    const std::vector<DxBundles> rows = bitPlanes::bundleOffsets(offsets, kernelHalfSize, variants);
    AlignedWords packed(Z * s * phaseWords);
    // Centre planes: centreWords columns of centreRows slots (centre rows, zero padded).
    const std::int64_t centreRows = roundUp(ncy, blockWords);
    const std::int64_t centrePlaneWords = centreWords * centreRows;
    AlignedWords centres(ncz * centrePlaneWords);
    const std::int64_t blocks = centrePlaneWords / blockWords;
    std::vector<std::int64_t> partnerOffsets(static_cast<std::size_t>(blocks));
    for (std::int64_t p = 0; p < blocks; ++p) {
        const std::int64_t w = p * blockWords / centreRows, r = p * blockWords % centreRows;
        partnerOffsets[static_cast<std::size_t>(p)] = w * rowStride + r;
    }
    // Two partner planes per thread: the item's dx and −dx.
    const std::int64_t partnerWords = centreWords * rowStride;
    AlignedWords partnerBuffers(team * 2 * partnerWords);
    std::vector<std::vector<std::uint64_t>> threadPairs(static_cast<std::size_t>(team),
                                                        std::vector<std::uint64_t>(nonzeroPairs.size(), 0));
    // Centre plane of each z (−1: none), and the first partner slot of each dy.
    std::vector<std::int64_t> centrePlaneOf(static_cast<std::size_t>(Z), -1);
    for (std::int64_t i = 0; i < ncz; ++i) {
        centrePlaneOf[static_cast<std::size_t>(hz + i * s)] = i;
    }
    std::vector<std::int64_t> partnerSlot(static_cast<std::size_t>(2 * hy + 1));
    for (std::int64_t y = 0; y <= 2 * hy; ++y) {
        partnerSlot[static_cast<std::size_t>(y)] = (y % s) * rowsPerPhase + y / s;
    }
    const auto dxCount = static_cast<std::int64_t>(rows.size());
    const std::int64_t items = Z * dxCount;

    // Centre bits: phase hx mod s from packed index hx div s, rows from slot
    // of hy on, the bits past the last centre of a row cleared.
    const std::int64_t centrePhase = hx % s, centreShift = hx / s;
    const std::int64_t firstSlot = (hy % s) * rowsPerPhase + hy / s;

    runTeam(team, [&](TeamMember& member) {
        // Dynamic: on a busy machine a descheduled thread must not hold planes back.
        member.forEach(Z, 1, [&](std::int64_t z) {
            if (stop.stopRequested()) {
                return;
            }
            std::uint64_t* plane = packed.data() + z * s * phaseWords;
            for (std::int64_t y = 0; y < Y; ++y) {
                const std::uint8_t* row = nonzero + (z * Y + y) * X;
                const std::int64_t slot = (y % s) * rowsPerPhase + y / s;
                if (s == 1) {
                    // Eight bytes become eight 0/1 bytes (bit 7 of each set when it is
                    // nonzero), then gather into eight bits by one multiplication.
                    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
                    for (std::int64_t w = 0; w * 64 < X; ++w) {
                        std::uint64_t word = 0;
                        const std::int64_t count = std::min<std::int64_t>(64, X - w * 64);
                        std::int64_t b = 0;
                        for (; b + 8 <= count; b += 8) {
                            std::uint64_t bytes;
                            std::memcpy(&bytes, row + w * 64 + b, 8);
                            const std::uint64_t flags = ((((bytes & low7) + low7) | bytes) & ~low7) >> 7;
                            word |= ((flags * 0x0102040810204080ULL) >> 56) << b;
                        }
                        for (; b < count; ++b) {
                            word |= static_cast<std::uint64_t>(row[w * 64 + b] != 0) << b;
                        }
                        plane[w * rowStride + slot] = word;
                    }
                } else {
                    for (std::int64_t x = 0; x < X; ++x) {
                        if (row[x] != 0) {
                            const std::int64_t k = x / s;
                            plane[((x % s) * wordsPerRow + wordOf(k)) * rowStride + slot] |= std::uint64_t(1)
                                                                                            << (k & 63);
                        }
                    }
                }
            }
            const std::int64_t i = centrePlaneOf[static_cast<std::size_t>(z)];
            if (i < 0) {
                return;
            }
            const std::uint64_t* source = plane + centrePhase * phaseWords;
            std::uint64_t* centrePlane = centres.data() + i * centrePlaneWords;
            for (std::int64_t w = 0; w < centreWords; ++w) {
                const std::int64_t bitsLeft = ncx - 64 * w;
                const std::uint64_t mask = bitsLeft >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bitsLeft) - 1;
                const std::uint64_t* low = source + (wordOf(centreShift) + w) * rowStride + firstSlot;
                shiftColumn(low, rowStride, centreShift & 63, mask, centrePlane + w * centreRows, ncy);
            }
        });

        const int thread = member.index();
        std::uint64_t* partnerPlanes = partnerBuffers.data() + thread * 2 * partnerWords;
        std::vector<std::uint64_t>& pairs = threadPairs[static_cast<std::size_t>(thread)];
        member.forEachNoWait(items, 1, [&](std::int64_t item) {
            if (stop.stopRequested()) {
                return;
            }
            const std::int64_t zp = item / dxCount;
            const DxBundles& row = rows[static_cast<std::size_t>(item % dxCount)];
            bool partnerReady[2] = {false, false};
            const auto centrePlane = [&](std::int32_t dz) -> const std::uint64_t* {
                const std::int64_t cz = zp - dz;
                const std::int64_t plane = cz < 0 || cz >= Z ? -1 : centrePlaneOf[static_cast<std::size_t>(cz)];
                return plane < 0 ? nullptr : centres.data() + plane * centrePlaneWords;
            };
            const auto partnerAt = [&](std::int32_t dx, std::int32_t dy) -> const std::uint64_t* {
                const int side = dx < 0 ? 1 : 0;
                std::uint64_t* partner = partnerPlanes + side * partnerWords;
                if (!partnerReady[side]) {
                    // Packed plane zp, read (hx + dx) along x from the centres' origin.
                    const std::int64_t reach = hx + dx;
                    const std::uint64_t* source = packed.data() + (zp * s + reach % s) * phaseWords;
                    const std::int64_t shift = reach / s;
                    for (std::int64_t w = 0; w < centreWords; ++w) {
                        shiftColumn(source + (wordOf(shift) + w) * rowStride, rowStride, shift & 63, ~std::uint64_t(0),
                                    partner + w * rowStride, rowStride);
                    }
                    partnerReady[side] = true;
                }
                return partner + partnerSlot[static_cast<std::size_t>(dy + hy)];
            };
            for (const Bundle& bundle : row.bundles) {
                std::uint64_t count = 0;
                if (bundle.cross) {
                    PlanePass pass{{nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr}, 0,
                                   bundle.dxCount * bundle.dyCount};
                    for (int k = 0; k < bundle.dzCount; ++k) {
                        if (const std::uint64_t* plane = centrePlane(bundle.dzs[k])) {
                            pass.centres[pass.centreCount++] = plane;
                        }
                    }
                    if (pass.centreCount == 0) {
                        continue;
                    }
                    for (int i = 0; i < bundle.dxCount; ++i) {
                        for (int k = 0; k < bundle.dyCount; ++k) {
                            pass.partners[i * bundle.dyCount + k] = partnerAt(bundle.dxs[i], bundle.dys[k]);
                        }
                    }
                    count = countPass(pass, partnerOffsets.data(), blocks);
                } else {
                    for (std::size_t v = bundle.first; v < bundle.last; ++v) {
                        const Variant& variant = variants[v];
                        if (const std::uint64_t* plane = centrePlane(variant.dz)) {
                            const PlanePass pass{{plane, nullptr}, {partnerAt(variant.dx, variant.dy), nullptr, nullptr, nullptr}, 1, 1};
                            count += countPass(pass, partnerOffsets.data(), blocks);
                        }
                    }
                }
                pairs[static_cast<std::size_t>(bundle.shell)] += count;
            }
        });
    });

    if (stop.stopRequested()) {
        return;
    }
    for (const std::vector<std::uint64_t>& pairs : threadPairs) {
        for (std::size_t shell = 0; shell < pairs.size(); ++shell) {
            nonzeroPairs[shell] += pairs[shell];
        }
    }
}

}  // namespace lithoscope
