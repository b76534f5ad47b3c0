#include "morphology/cellCounts.h"
#include "common/cpuFeatures.h"
#include "common/teamWork.h"
#include "morphology/cellCodes.h"
#include "morphology/cellSieve.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lithoscope {

namespace {

// Counts of one thread: eight interleaved tables of 32-bit counters (repeated
// codes of neighbouring cells would otherwise wait on each other's stores),
// emptied into 64-bit totals before they can overflow. Entry 256 takes the
// cells a window mask leaves out.
class Tally {
public:
    explicit Tally(std::int64_t rowCells) : rowsPerFlush_(std::max<std::int64_t>(1, (1LL << 30) / std::max<std::int64_t>(1, rowCells))) {}

    // Cells of a row from its phase rows (cellCodes.h): the uniform ones
    // counted by the sieve, the others from its kept codes.
    void addRow(const std::uint8_t* const rows[4], std::int64_t cells, bool avx2) {
        if (static_cast<std::int64_t>(kept_.size()) < cells + 32) {
            kept_.resize(static_cast<std::size_t>(cells + 32));
        }
        std::uint8_t* kept = kept_.data();
        const SievedRow row = avx2 ? sieveRowAvx2(rows, cells, kept) : sieveRowPortable(rows, cells, kept);
        empty_ += row.empty;
        full_ += row.full;
        std::int64_t k = 0;
        for (; k + 8 <= row.kept; k += 8) {
            for (int lane = 0; lane < 8; ++lane) {
                ++lanes_[lane][kept[k + lane]];
            }
        }
        for (; k < row.kept; ++k) {
            ++lanes_[0][kept[k]];
        }
        rowDone();
    }

    // Cells of a row from its codes and its mask's codes: a cell counts when
    // the mask holds its `required` corners.
    void addMaskedRow(const std::uint8_t* codes, const std::uint8_t* insideCodes, std::uint8_t required,
                      std::int64_t cells) {
        for (std::int64_t x = 0; x < cells; ++x) {
            const bool counted = (insideCodes[x] & required) == required;
            ++lanes_[x & 3][counted ? codes[x] : 256];
        }
        rowDone();
    }

    void flush() {
        totals_[0] += empty_;
        totals_[255] += full_;
        empty_ = full_ = 0;
        for (auto& lane : lanes_) {
            for (int c = 0; c < 257; ++c) {
                totals_[c] += lane[c];
                lane[c] = 0;
            }
        }
        rows_ = 0;
    }

    const std::array<std::int64_t, 257>& totals() const { return totals_; }

private:
    void rowDone() {
        if (++rows_ == rowsPerFlush_) {
            flush();
        }
    }

    std::int64_t rowsPerFlush_, rows_ = 0;
    std::int64_t empty_ = 0, full_ = 0;
    std::vector<std::uint8_t> kept_;
    std::array<std::array<std::uint32_t, 257>, 8> lanes_{};
    std::array<std::int64_t, 257> totals_{};
};

}  // namespace

void countCells(const CellSelection& selection, const CellRange& range, int team, StopSignal& stop,
                std::vector<std::int64_t>& counts) {
    const bool planar = selection.planar;
    const std::int64_t planes = range.hi[0] - range.lo[0], rows = range.hi[1] - range.lo[1];
    const std::int64_t cellsPerRow = range.hi[2] - range.lo[2];
    std::array<std::int64_t, 257> totals{};
    if (planes > 0 && rows > 0 && cellsPerRow > 0) {
        // Tiles of whole rows: each reads one plane and one row more than it
        // counts. Many small tiles keep a team busy when the host preempts
        // some of its threads; at least 32 rows and 16 planes each.
        const std::int64_t zTiles = std::max<std::int64_t>(1, std::min<std::int64_t>(planes / 16, team));
        const std::int64_t yTiles =
            std::max<std::int64_t>(1, std::min<std::int64_t>(rows / 32, (16 * team + zTiles - 1) / zTiles));
        const std::int64_t tiles = zTiles * yTiles;
        const std::uint8_t required = planar ? planarCorners : allCorners;
        const bool avx2 = isaLevelUsable(IsaLevel::avx2);
        // Each member's totals in its own slot, added up once the team is done.
        const int members = static_cast<int>(std::min<std::int64_t>(std::max(team, 1), tiles));
        std::vector<std::array<std::int64_t, 257>> memberTotals(static_cast<std::size_t>(members));
        runTeam(members, [&](TeamMember& member) {
            Tally tally(cellsPerRow);
            std::vector<std::uint8_t> codes(static_cast<std::size_t>(cellsPerRow));
            std::vector<std::uint8_t> insideCodes(static_cast<std::size_t>(cellsPerRow));
            member.forEachNoWait(tiles, 1, [&](std::int64_t tile) {
                const std::int64_t zt = tile / yTiles, yt = tile % yTiles;
                const std::int64_t z0 = range.lo[0] + planes * zt / zTiles, z1 = range.lo[0] + planes * (zt + 1) / zTiles;
                const std::int64_t y0 = range.lo[1] + rows * yt / yTiles, y1 = range.lo[1] + rows * (yt + 1) / yTiles;
                PlanePair pair(selection, y0, y1 - y0 + 1, range.lo[2], cellsPerRow + 1);
                for (std::int64_t z = z0; z < z1; ++z) {
                    if (stop.stopRequested()) {
                        break;
                    }
                    pair.load(z);
                    for (std::int64_t r = 0; r < y1 - y0; ++r) {
                        if (pair.windowMask()) {
                            pair.rowCodes(r, codes.data(), insideCodes.data());
                            tally.addMaskedRow(codes.data(), insideCodes.data(), required, cellsPerRow);
                        } else {
                            const std::uint8_t* rows[4];
                            pair.rows(r, rows);
                            tally.addRow(rows, cellsPerRow, avx2);
                        }
                    }
                }
            });
            tally.flush();
            memberTotals[static_cast<std::size_t>(member.index())] = tally.totals();
        });
        for (const auto& own : memberTotals) {
            for (int c = 0; c < 257; ++c) {
                totals[c] += own[c];
            }
        }
    }
    if (stop.stopRequestedNow()) {
        return;
    }
    counts.assign(planar ? cellClasses2d : cellClasses3d, 0);
    for (int c = 0; c < 256; ++c) {
        counts[static_cast<std::size_t>(standardCode(c, planar))] += totals[c];
    }
}

}  // namespace lithoscope
