// A 3-D array of integer labels read in place: element type, extents and
// byte strides as the caller's memory has them (any order, any sign), so that
// no computation needs a converted copy of a label image or of its mask.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace lithoscope {

// Integer element types of label images; bool arrays are read as u8.
enum class LabelType { u8, i8, u16, i16, u32, i32, u64, i64 };

struct LabelVolume {
    const void* data = nullptr;
    LabelType type = LabelType::u8;
    std::array<std::int64_t, 3> extent{1, 1, 1};  // (z, y, x)
    std::array<std::int64_t, 3> stride{0, 0, 0};  // bytes

    const char* at(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return static_cast<const char*>(data) + z * stride[0] + y * stride[1] + x * stride[2];
    }
    std::int64_t voxels() const { return extent[0] * extent[1] * extent[2]; }
};

// The voxels of the measured phase: label == phase (when the phase can occur
// at all) and, with a mask, mask != 0. A mask is a u8 volume of the image's
// extents (NumPy bool), nullptr for none.
struct PhaseSelection {
    LabelVolume image;
    const LabelVolume* mask = nullptr;
    bool phaseOccurs = true;       // false: the phase label lies outside the element type's range
    std::uint64_t phaseBits = 0;   // the phase value converted to the element type, as two's complement bits
};

// The half-open box [lo, hi) per axis of the voxels a call is responsible
// for; counts of blocks whose owned boxes partition an image add up to the
// count of the whole image.
struct OwnedBox {
    std::array<std::int64_t, 3> lo{0, 0, 0};
    std::array<std::int64_t, 3> hi{0, 0, 0};

    static OwnedBox whole(const LabelVolume& volume) { return {{0, 0, 0}, volume.extent}; }
    bool isWhole(const LabelVolume& volume) const {
        return lo == std::array<std::int64_t, 3>{0, 0, 0} && hi == volume.extent;
    }
};

template <typename T>
inline T loadLabel(const char* address) {
    T value;
    std::memcpy(&value, address, sizeof(T));
    return value;
}

// Calls visit(T()) with the C++ type of `type`.
template <typename Visit>
decltype(auto) visitLabelType(LabelType type, Visit&& visit) {
    switch (type) {
    case LabelType::i8:
        return visit(std::int8_t());
    case LabelType::u16:
        return visit(std::uint16_t());
    case LabelType::i16:
        return visit(std::int16_t());
    case LabelType::u32:
        return visit(std::uint32_t());
    case LabelType::i32:
        return visit(std::int32_t());
    case LabelType::u64:
        return visit(std::uint64_t());
    case LabelType::i64:
        return visit(std::int64_t());
    case LabelType::u8:
        break;
    }
    return visit(std::uint8_t());
}

}  // namespace lithoscope
