// The offsets of the bit-plane count grouped for it: by |dx| (one partner
// shift each), then into bundles of the sign variants of one offset row that
// share a shell, so that a bundle's planes are counted in one pass.
#pragma once

#include "correlation/bitPlanes/bitPlanes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lithoscope {
namespace bitPlanes {

struct Variant {
    std::int32_t dz, dy, dx;
    bool operator!=(const Variant& o) const { return dz != o.dz || dy != o.dy || dx != o.dx; }
};

// Sign variants of one offset row (|dx|, |dz|, |dy|) that share a shell. When
// they are the full cross product of their dz, dy and dx values (cross), each
// centre block is loaded once for every (dy, dx) and each partner block once
// for both dz; otherwise variants[first … last − 1] are counted one by one.
struct Bundle {
    std::int32_t shell;
    std::int32_t dzs[2], dys[2], dxs[2];
    int dzCount, dyCount, dxCount;
    bool cross;
    std::size_t first, last;
};

// The bundles of one |dx| (its reach).
struct DxBundles {
    std::int32_t reach;
    std::vector<Bundle> bundles;
};

// The bundles of offsets within the half sizes, ascending in |dx|; variants
// receives the sign variants the bundles index.
std::vector<DxBundles> bundleOffsets(const std::vector<KernelOffset>& offsets,
                                     const std::array<std::int64_t, 3>& halfSize, std::vector<Variant>& variants);

}  // namespace bitPlanes
}  // namespace lithoscope
