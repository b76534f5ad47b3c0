// The 8-bit codes of a row of cells, from one byte per voxel of two image
// planes. Inside a row the code's bits are ordered 4·dx + 2·dz + dy, so that
// a cell's code is its first column's nibble and the next column's above it;
// standardCode() turns them into the counts' order, 4·dz + 2·dy + dx.
#pragma once

#include "morphology/cellCounts.h"

#include <cstdint>
#include <vector>

namespace lithoscope {

// Requires bits in row order: the corners a counted cell needs inside the
// mask (planar cells have no dz = 1 corners).
constexpr std::uint8_t allCorners = 0xff;
constexpr std::uint8_t planarCorners = 0x33;

int standardCode(int rowCode, bool planar);

// One thread's view of image rows [y0, y0 + rows) and columns [x0, x0 + width)
// of two planes, as phase bytes (0/1) and, with a window mask, inside bytes.
// Rows and columns outside the image read as background, outside the mask.
class PlanePair {
public:
    PlanePair(const CellSelection& selection, std::int64_t y0, std::int64_t rows, std::int64_t x0,
              std::int64_t width);

    // Planes z and z + 1 (planar: z and an empty plane); after load(z), the
    // next load(z + 1) reads one new plane only.
    void load(std::int64_t z);

    // Row codes of the cells with first corner in row y0 + r, columns
    // x0 … x0 + width − 2: one byte each into codes, and with a window mask
    // the mask's codes into insideCodes.
    void rowCodes(std::int64_t r, std::uint8_t* codes, std::uint8_t* insideCodes) const;

    // The phase bytes of rows r and r + 1 of the lower plane, then of the
    // upper plane: a cell's corners in the order of the row code's nibble.
    void rows(std::int64_t r, const std::uint8_t* out[4]) const;

    bool windowMask() const { return windowMask_; }
    std::int64_t width() const { return width_; }

private:
    void fill(std::int64_t z, std::uint8_t* phase, std::uint8_t* inside) const;

    const CellSelection& selection_;
    std::int64_t y0_, rows_, x0_, width_;
    bool windowMask_;
    std::int64_t loaded_ = -2;  // the lower plane held, −2: none
    int lower_ = 0;
    std::vector<std::uint8_t> phase_[2], inside_[2];
    mutable std::vector<std::uint8_t> nibbles_, insideNibbles_;
};

}  // namespace lithoscope
