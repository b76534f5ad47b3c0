#include "curvatures/meshScale.h"

#include <cmath>

namespace lithoscope {

namespace {

// Within these magnitudes the fourth powers of edge lengths stay normal
// doubles with a wide margin.
const double smallestUnscaled = std::ldexp(1.0, -64);
const double largestUnscaled = std::ldexp(1.0, 64);

// The largest finite magnitude among the values taken. NaN and infinities
// are passed over: they make their own faces' results NaN at any scale.
struct Magnitude {
    double largest = 0.0;

    void take(double value) {
        const double magnitude = std::fabs(value);
        if (magnitude > largest && std::isfinite(magnitude)) {
            largest = magnitude;
        }
    }
};

bool withinUnscaledRange(double magnitude) {
    return magnitude == 0.0 || (magnitude >= smallestUnscaled && magnitude <= largestUnscaled);
}

}  // namespace

int meshScaleExponent(const std::uint32_t* faces, std::size_t faceCount, const double* vertices,
                      std::size_t vertexCount) {
    // One pass over all vertices settles nearly every mesh; the faces are
    // read only when some coordinate lies outside the unscaled range.
    Magnitude all;
    for (std::size_t i = 0; i < 3 * vertexCount; ++i) {
        all.take(vertices[i]);
    }
    if (withinUnscaledRange(all.largest)) {
        return 0;
    }
    Magnitude corners;
    for (std::size_t i = 0; i < 3 * faceCount; ++i) {
        const double* corner = vertices + 3 * std::size_t{faces[i]};
        for (int k = 0; k < 3; ++k) {
            corners.take(corner[k]);
        }
    }
    if (withinUnscaledRange(corners.largest)) {
        return 0;
    }
    int exponent = 0;
    std::frexp(corners.largest, &exponent);
    return -exponent;
}

}  // namespace lithoscope
