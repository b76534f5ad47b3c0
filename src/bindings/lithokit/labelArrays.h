// Label images of NumPy read in place as volumes: the element type from the
// dtype, and a 2-D array as the single plane (1, Y, X) of a volume.
#pragma once

#include "bindings/arrayView.h"
#include "common/labelVolume.h"

#include <pybind11/pybind11.h>

#include <string>

namespace lithoscope {

inline LabelType labelType(const StridedIntegerView& view) {
    const bool isSigned = view.kind == 'i';
    switch (view.itemSize) {
    case 1:
        return isSigned ? LabelType::i8 : LabelType::u8;
    case 2:
        return isSigned ? LabelType::i16 : LabelType::u16;
    case 4:
        return isSigned ? LabelType::i32 : LabelType::u32;
    case 8:
        return isSigned ? LabelType::i64 : LabelType::u64;
    default:
        throw pybind11::type_error("image has an element size of " + std::to_string(view.itemSize) + " bytes");
    }
}

// Axes shift by one for a 2-D array.
inline LabelVolume volumeOf(const StridedIntegerView& view) {
    LabelVolume volume;
    volume.data = view.data;
    volume.type = labelType(view);
    const std::size_t offset = 3 - view.shape.size();
    for (std::size_t a = 0; a < view.shape.size(); ++a) {
        volume.extent[offset + a] = view.shape[a];
        volume.stride[offset + a] = view.strides[a];
    }
    return volume;
}

}  // namespace lithoscope
