// The cells of one row sieved: those wholly outside or wholly inside the
// phase (most cells of a segmented image) are only counted, the row codes
// (cellCodes.h) of the others are kept for the table. One kernel per level,
// the same counts and kept codes from each.
#pragma once

#include <cstdint>

namespace lithoscope {

struct SievedRow {
    std::int64_t kept = 0;   // codes written
    std::int64_t empty = 0;  // cells of code 0
    std::int64_t full = 0;   // cells of code 0xff
};

// rows: phase bytes (0/1) of rows y and y + 1 of the lower plane, then of the
// upper plane, cells + 1 of each; kept: room for cells + 32 codes.
SievedRow sieveRowPortable(const std::uint8_t* const rows[4], std::int64_t cells, std::uint8_t* kept);
SievedRow sieveRowAvx2(const std::uint8_t* const rows[4], std::int64_t cells, std::uint8_t* kept);

// The row code of one cell, and the tail of a row from cell x on.
inline std::uint8_t rowCode(const std::uint8_t* const rows[4], std::int64_t x) {
    const auto nibble = [rows](std::int64_t at) {
        return rows[0][at] | rows[1][at] << 1 | rows[2][at] << 2 | rows[3][at] << 3;
    };
    return static_cast<std::uint8_t>(nibble(x) | nibble(x + 1) << 4);
}

inline void sieveTail(const std::uint8_t* const rows[4], std::int64_t x, std::int64_t cells, std::uint8_t* kept,
                      SievedRow& row) {
    for (; x < cells; ++x) {
        const std::uint8_t code = rowCode(rows, x);
        kept[row.kept] = code;
        row.empty += code == 0;
        row.full += code == 0xff;
        row.kept += code != 0 && code != 0xff;
    }
}

}  // namespace lithoscope
