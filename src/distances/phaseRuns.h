// Runs along lines of a label volume: whether a voxel is of the phase, and
// squared step counts to the nearest voxel outside it along the line.
#pragma once

#include "common/labelVolume.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace lithoscope {

// Steps beyond any line: a line without a voxel outside the phase.
// Held in the field's doubles between the runs, so exactly representable.
constexpr std::int64_t noneFound = std::int64_t(1) << 50;

template <typename T>
struct PhaseTest {
    std::vector<T> labels;

    explicit PhaseTest(const std::vector<std::uint64_t>& phases) {
        for (std::uint64_t bits : phases) {
            labels.push_back(static_cast<T>(bits));
        }
    }
    bool operator()(const char* address) const {
        const T value = loadLabel<T>(address);
        if (labels.size() == 1) {
            return value == labels[0];
        }
        for (T label : labels) {
            if (value == label) {
                return true;
            }
        }
        return false;
    }
};

inline double squaredSteps(std::int64_t steps, double spacing, bool unit) {
    if (steps >= noneFound) {
        return std::numeric_limits<double>::infinity();
    }
    if (unit) {
        return static_cast<double>(steps * steps);
    }
    const double t = static_cast<double>(steps) * spacing;
    return t * t;
}

}  // namespace lithoscope
