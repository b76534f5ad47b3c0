/*
 * Turns two neighbouring image planes into 0/1 bytes and packs these into one 8-bit code per cell.
 * load() has fill() compare labels with the phases and apply the mask; rowCodes() then packs a
 * row, while rows() hands out the bytes for a caller that packs them itself. The two plane buffers
 * swap roles through lower_, so a walk up z reads one new plane per step. Call load() before
 * either row method; standardCode() is applied separately, to finished codes.
 */
#include "morphology/cellCodes.h"

#include <algorithm>
#include <cstring>

namespace lithoscope {

// Row code 0x12 has bits 4 (dx = 1) and 1 (dy = 1) set; they move to bits 0 and 2, giving 5.
// Planar skips dz = 1, so row bits 2, 3, 6 and 7 are dropped and the result stays below 16.
int standardCode(int rowCode, bool planar) {
    int code = 0;
    for (int dz = 0; dz < (planar ? 1 : 2); ++dz) {
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                if (rowCode >> (4 * dx + 2 * dz + dy) & 1) {
                    code |= 1 << (4 * dz + 2 * dy + dx);
                }
            }
        }
    }
    return code;
}

namespace {

// One byte per voxel, 1 where the label is one of the phase's. A contiguous,
// aligned row of one label is compared as T values so that the loop vectorises.
template <typename T>
void phaseBytes(const char* labels, std::int64_t stride, std::int64_t count, const std::vector<T>& phases,
                std::uint8_t* out) {
    // Reading through a T pointer needs packed columns and an aligned address; other rows go
    // through loadLabel voxel by voxel.
    const bool direct = stride == static_cast<std::int64_t>(sizeof(T)) &&
                        reinterpret_cast<std::uintptr_t>(labels) % alignof(T) == 0;
    if (direct && phases.size() == 1) {
        const T* values = reinterpret_cast<const T*>(labels);
        const T phase = phases[0];
        for (std::int64_t i = 0; i < count; ++i) {
            out[i] = values[i] == phase;
        }
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const T value = loadLabel<T>(labels + i * stride);
        std::uint8_t in = 0;
        for (const T phase : phases) {
            in |= value == phase;
        }
        out[i] = in;
    }
}

// With an inside buffer the phase bytes stay untouched; without one, voxels outside the mask drop
// out of the phase. Nonzero mask bytes are reduced to 1 so that the AND keeps phase bytes 0 or 1.
void maskBytes(const char* mask, std::int64_t stride, std::int64_t count, std::uint8_t* phase, std::uint8_t* inside) {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint8_t in = mask[i * stride] != 0;
        if (inside != nullptr) {
            inside[i] = in;
        } else {
            phase[i] &= in;
        }
    }
}

}  // namespace

// Holds a reference to the selection, which must outlive the pair. Without a window mask the
// inside buffers stay empty, which load() passes on as nullptr.
PlanePair::PlanePair(const CellSelection& selection, std::int64_t y0, std::int64_t rows, std::int64_t x0,
                     std::int64_t width)
    : selection_(selection), y0_(y0), rows_(rows), x0_(x0), width_(width),
      windowMask_(selection.mask != nullptr && selection.maskWindow) {
    for (int p = 0; p < 2; ++p) {
        phase_[p].assign(static_cast<std::size_t>(rows * width), 0);
        if (windowMask_) {
            inside_[p].assign(static_cast<std::size_t>(rows * width), 0);
        }
    }
    nibbles_.assign(static_cast<std::size_t>(width), 0);
    if (windowMask_) {
        insideNibbles_.assign(static_cast<std::size_t>(width), 0);
    }
}

void PlanePair::fill(std::int64_t z, std::uint8_t* phase, std::uint8_t* inside) const {
    const LabelVolume& image = selection_.image;
    const auto clear = [&](std::int64_t at, std::int64_t count) {
        std::memset(phase + at, 0, static_cast<std::size_t>(count));
        if (inside != nullptr) {
            std::memset(inside + at, 0, static_cast<std::size_t>(count));
        }
    };
    // With x0 = −1, width 6 and 4 image columns, first = 0 and stop = 4: window columns 1 to 4 are
    // read, columns 0 and 5 cleared.
    const std::int64_t first = std::max<std::int64_t>(0, x0_), stop = std::min(image.extent[2], x0_ + width_);
    // An empty phase list ends here only without an inside buffer, since the mask's bytes are
    // needed even when no voxel matches.
    if (z < 0 || z >= image.extent[0] || (selection_.phases.empty() && inside == nullptr) || first >= stop) {
        clear(0, rows_ * width_);
        return;
    }
    visitLabelType(image.type, [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> phases;
        // The 64-bit patterns are cut back to the element type: all ones becomes −1 for a signed
        // T.
        for (const std::uint64_t bits : selection_.phases) {
            phases.push_back(static_cast<T>(bits));
        }
        for (std::int64_t r = 0; r < rows_; ++r) {
            const std::int64_t y = y0_ + r;
            if (y < 0 || y >= image.extent[1]) {
                clear(r * width_, width_);
                continue;
            }
            // Only the columns outside the image are cleared: the others are
            // all written below.
            clear(r * width_, first - x0_);
            clear(r * width_ + (stop - x0_), x0_ + width_ - stop);
            std::uint8_t* phaseRow = phase + r * width_ + (first - x0_);
            if (phases.empty()) {
                std::memset(phaseRow, 0, static_cast<std::size_t>(stop - first));
            } else {
                phaseBytes<T>(image.at(z, y, first), image.stride[2], stop - first, phases, phaseRow);
            }
            if (selection_.mask != nullptr) {
                maskBytes(selection_.mask->at(z, y, first), selection_.mask->stride[2], stop - first, phaseRow,
                          inside == nullptr ? nullptr : inside + r * width_ + (first - x0_));
            }
        }
    });
}

void PlanePair::load(std::int64_t z) {
    const auto buffer = [this](std::vector<std::uint8_t>* planes, int p) {
        return planes[p].empty() ? nullptr : planes[p].data();
    };
    // Plane −1 lies outside the image, so fill() clears the upper buffer and planar codes get no
    // dz = 1 bits.
    const std::int64_t upper = selection_.planar ? -1 : z + 1;
    // After load(3), load(4) makes the buffer holding plane 4 the lower one and overwrites plane 3
    // with plane 5. A first load(−1) also lands here, as loaded_ starts at −2; the constructor's
    // zeroed buffers already equal plane −1.
    if (loaded_ == z - 1 && !selection_.planar) {
        lower_ ^= 1;
    } else {
        fill(z, phase_[lower_].data(), buffer(inside_, lower_));
    }
    fill(upper, phase_[lower_ ^ 1].data(), buffer(inside_, lower_ ^ 1));
    loaded_ = z;
}

namespace {

// Nibble per column (bit 2·dz + dy) of rows r and r + 1 of both planes.
void nibblesOf(const std::uint8_t* low0, const std::uint8_t* low1, const std::uint8_t* up0, const std::uint8_t* up1,
               std::int64_t width, std::uint8_t* nibbles) {
    // Inputs must be 0 or 1, or bits would spill into other corners. Set bytes in low1 and up0
    // give 2 | 4 = 6.
    for (std::int64_t x = 0; x < width; ++x) {
        nibbles[x] = static_cast<std::uint8_t>(low0[x] | low1[x] << 1 | up0[x] << 2 | up1[x] << 3);
    }
}

// The row's codes: the nibble of column x and, above it, of column x + 1.
void codesOf(const std::uint8_t* low0, const std::uint8_t* low1, const std::uint8_t* up0, const std::uint8_t* up1,
             std::int64_t width, std::uint8_t* nibbles, std::uint8_t* codes) {
    nibblesOf(low0, low1, up0, up1, width, nibbles);
    // Stops one column early because a cell needs its right neighbour: width columns give width −
    // 1 codes. Nibbles 6 then 1 give 0x16.
    for (std::int64_t x = 0; x + 1 < width; ++x) {
        codes[x] = static_cast<std::uint8_t>(nibbles[x] | nibbles[x + 1] << 4);
    }
}

}  // namespace

// Reads rows r and r + 1, so r may be at most rows − 2. The nibble buffers are shared scratch
// despite the const, so one pair must not serve two threads at once.
void PlanePair::rowCodes(std::int64_t r, std::uint8_t* codes, std::uint8_t* insideCodes) const {
    const std::int64_t w = width_;
    const std::uint8_t* low = phase_[lower_].data();
    const std::uint8_t* up = phase_[lower_ ^ 1].data();
    codesOf(low + r * w, low + (r + 1) * w, up + r * w, up + (r + 1) * w, w, nibbles_.data(), codes);
    if (windowMask_) {
        const std::uint8_t* insideLow = inside_[lower_].data();
        const std::uint8_t* insideUp = inside_[lower_ ^ 1].data();
        codesOf(insideLow + r * w, insideLow + (r + 1) * w, insideUp + r * w, insideUp + (r + 1) * w, w,
                insideNibbles_.data(), insideCodes);
    }
}

// The pointers lead into the plane buffers, whose contents and roles change with the next load().
void PlanePair::rows(std::int64_t r, const std::uint8_t* out[4]) const {
    const std::uint8_t* low = phase_[lower_].data() + r * width_;
    const std::uint8_t* up = phase_[lower_ ^ 1].data() + r * width_;
    out[0] = low;
    out[1] = low + width_;
    out[2] = up;
    out[3] = up + width_;
}

}  // namespace lithoscope
