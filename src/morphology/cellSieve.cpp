#include "morphology/cellSieve.h"

#include <cstring>

namespace lithoscope {

namespace {

// Nibbles of eight columns from x on, one per byte (the bytes are 0 or 1,
// so the shifted words never carry into a neighbour).
inline std::uint64_t nibbleWord(const std::uint8_t* const rows[4], std::int64_t x) {
    std::uint64_t word = 0;
    for (int k = 0; k < 4; ++k) {
        std::uint64_t bytes;
        std::memcpy(&bytes, rows[k] + x, 8);
        word |= bytes << k;
    }
    return word;
}

}  // namespace

// Eight cells at a time: a group wholly uniform is counted, any other is
// kept whole, without a branch (whether a group is uniform is close to
// random along a surface).
SievedRow sieveRowPortable(const std::uint8_t* const rows[4], std::int64_t cells, std::uint8_t* kept) {
    SievedRow row;
    std::int64_t x = 0;
    std::int64_t emptyGroups = 0, fullGroups = 0;
    for (; x + 8 <= cells; x += 8) {
        const std::uint64_t codes = nibbleWord(rows, x) | nibbleWord(rows, x + 1) << 4;
        std::memcpy(kept + row.kept, &codes, 8);
        const bool empty = codes == 0, full = codes == ~0ULL;
        emptyGroups += empty;
        fullGroups += full;
        row.kept += 8 * static_cast<std::int64_t>(!empty && !full);
    }
    row.empty = 8 * emptyGroups;
    row.full = 8 * fullGroups;
    sieveTail(rows, x, cells, kept, row);
    return row;
}

}  // namespace lithoscope
