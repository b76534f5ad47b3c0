// The mesh tables of computeCurvatures converted from Python: faces and
// vertices arrive as sequences of rows, or as 2-D NumPy arrays read in place
// (meshTableArrays.h).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lithoscope {

// Tables of 2^31 rows or more are outside the data model; their rows are not read.
constexpr std::size_t maxTableRows = 0x7fffffff;
constexpr std::size_t noRow = static_cast<std::size_t>(-1);

// A converted mesh table: entries 0, 1, 2 of every row, row after row; later
// entries are converted (and may be refused) but not kept. A row with fewer
// than three entries does not fail the conversion: the first one is recorded
// so that the call can name it before computing anything. An array that
// already holds exactly that is read in place through its buffer, which is
// held until the call ends so that the array cannot be resized meanwhile.
template <typename T>
struct MeshTable {
    std::vector<T> entries;
    pybind11::buffer_info inPlace;
    std::size_t rows = 0;
    std::size_t shortRow = noRow;
    std::size_t shortRowLength = 0;

    const T* data() const { return inPlace.ptr != nullptr ? static_cast<const T*>(inPlace.ptr) : entries.data(); }
};

using FaceTable = MeshTable<std::uint32_t>;
using VertexTable = MeshTable<double>;

// Each entry is accepted or refused as pybind11's own list and number
// conversions would; a refusal returns false. A failure of the sequences
// themselves (a length or an item that cannot be read) is a refusal too,
// except a KeyboardInterrupt or a MemoryError, which propagate as
// error_already_set, as does a KeyboardInterrupt that arrives while a long
// table is converted.
bool loadFaceTable(pybind11::handle source, bool convert, FaceTable& table);
bool loadVertexTable(pybind11::handle source, bool convert, VertexTable& table);

}  // namespace lithoscope

namespace pybind11 {
namespace detail {

template <>
struct type_caster<lithoscope::FaceTable> {
    PYBIND11_TYPE_CASTER(lithoscope::FaceTable,
                         const_name("list[list[") + const_name("int") + const_name("]]"));

    bool load(handle source, bool convert) { return lithoscope::loadFaceTable(source, convert, value); }
};

template <>
struct type_caster<lithoscope::VertexTable> {
    PYBIND11_TYPE_CASTER(lithoscope::VertexTable,
                         const_name("list[list[") + const_name("float") + const_name("]]"));

    bool load(handle source, bool convert) { return lithoscope::loadVertexTable(source, convert, value); }
};

}  // namespace detail
}  // namespace pybind11
