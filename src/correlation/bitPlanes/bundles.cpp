/*
 * Sorts the offsets into rows of equal |dx|, |dz| and |dy|, cuts each row into runs of one shell
 * and adds a bundle per run to the group of its |dx|. Sorting moves indices only, so the input
 * stays untouched. Variants are appended in bundle order, which lets a bundle name its own by one
 * contiguous index range. A repeated offset stays a variant of its own.
 */
#include "correlation/bitPlanes/bundles.h"

#include <algorithm>
#include <tuple>

namespace lithoscope {
namespace bitPlanes {

namespace {

// The arrays hold two values: within a row a component has one magnitude, so only v and −v can
// occur, or just 0.
void addDistinct(std::int32_t value, std::int32_t* values, int& count) {
    if (std::find(values, values + count, value) == values + count) {
        values[count++] = value;
    }
}

}  // namespace

std::vector<DxBundles> bundleOffsets(const std::vector<KernelOffset>& offsets, const std::array<std::int64_t, 3>& halfSize,
                                     std::vector<Variant>& variants) {
    const auto dzCells = static_cast<std::uint64_t>(halfSize[0] + 1), dyCells = static_cast<std::uint64_t>(halfSize[1] + 1);
    const std::uint64_t cells = static_cast<std::uint64_t>(halfSize[2] + 1) * dzCells * dyCells;
    const std::size_t n = offsets.size();
    const auto magnitude = [](std::int32_t v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); };
    // Rows ordered by |dx|, then |dz|, then |dy|.
    std::vector<std::uint64_t> cellOf(n);
    for (std::size_t k = 0; k < n; ++k) {
        const KernelOffset& o = offsets[k];
        // With half sizes (1, 2, 3), dz = −1, dy = 2, dx = 3 gives (3 · 2 + 1) · 3 + 2 = 23, the
        // last of 24 cells. An offset beyond the half sizes could index past cursor.
        cellOf[k] = (magnitude(o.dx) * dzCells + magnitude(o.dz)) * dyCells + magnitude(o.dy);
    }
    std::vector<std::size_t> order(n);
    // The counting sort needs a slot per cell, so few offsets in a large box take the comparison
    // sort instead.
    if (cells <= 16 * n + 65536) {
        std::vector<std::size_t> cursor(static_cast<std::size_t>(cells) + 1, 0);
        for (std::size_t k = 0; k < n; ++k) {
            // Counting one slot up makes cursor[c], once summed, the first position of cell c.
            ++cursor[static_cast<std::size_t>(cellOf[k]) + 1];
        }
        for (std::size_t c = 1; c <= cells; ++c) {
            cursor[c] += cursor[c - 1];
        }
        for (std::size_t k = 0; k < n; ++k) {
            order[cursor[static_cast<std::size_t>(cellOf[k])]++] = k;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            order[k] = k;
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cellOf[a] < cellOf[b]; });
    }

    std::vector<DxBundles> result;
    variants.clear();
    variants.reserve(n);
    for (std::size_t rowFirst = 0; rowFirst < n;) {
        std::size_t rowLast = rowFirst + 1;
        while (rowLast < n && cellOf[order[rowLast]] == cellOf[order[rowFirst]]) {
            ++rowLast;
        }
        // Within a row: by shell, then dz, dy, dx.
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(rowFirst), order.begin() + static_cast<std::ptrdiff_t>(rowLast),
                  [&](std::size_t a, std::size_t b) {
                      const KernelOffset &p = offsets[a], &q = offsets[b];
                      return std::tie(p.shell, p.dz, p.dy, p.dx) < std::tie(q.shell, q.dz, q.dy, q.dx);
                  });
        const auto reach = static_cast<std::int32_t>(magnitude(offsets[order[rowFirst]].dx));
        // Rows ascend in |dx|, so only the last group can match.
        if (result.empty() || result.back().reach != reach) {
            result.push_back({reach, {}});
        }
        for (std::size_t first = rowFirst; first < rowLast;) {
            const std::int32_t shell = offsets[order[first]].shell;
            Bundle bundle{shell, {0, 0}, {0, 0}, {0, 0}, 0, 0, 0, false, variants.size(), variants.size()};
            bool distinct = true;
            for (; first < rowLast && offsets[order[first]].shell == shell; ++first) {
                const KernelOffset& o = offsets[order[first]];
                const Variant variant{o.dz, o.dy, o.dx};
                // Sorting puts repeats side by side. The count alone would not expose them: (−1,
                // −1), (−1, 1), (1, 1), (1, 1) are 2 · 2 variants, yet (1, −1) is absent.
                distinct = distinct && (bundle.last == bundle.first || variants.back() != variant);
                variants.push_back(variant);
                ++bundle.last;
                addDistinct(o.dz, bundle.dzs, bundle.dzCount);
                addDistinct(o.dy, bundle.dys, bundle.dyCount);
                addDistinct(o.dx, bundle.dxs, bundle.dxCount);
            }
            // Sorted variants without repeats, as many as the product of the value counts: the cross product.
            bundle.cross = distinct && bundle.last - bundle.first ==
                                           static_cast<std::size_t>(bundle.dzCount * bundle.dyCount * bundle.dxCount);
            result.back().bundles.push_back(bundle);
        }
        rowFirst = rowLast;
    }
    return result;
}

}  // namespace bitPlanes
}  // namespace lithoscope
