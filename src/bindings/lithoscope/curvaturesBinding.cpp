#include "bindings/lithoscope/curvaturesBinding.h"

#include "bindings/pythonSignals.h"
#include "common/outOfMemory.h"
#include "curvatures.h"

#include <algorithm>
#include <memory>
#include <string>

namespace lithoscope {

namespace {

// Rows the computation cannot read are refused before anything is computed.
template <typename T>
void requireReadableRows(const MeshTable<T>& table, const char* name) {
    if (table.rows > maxTableRows) {
        throw pybind11::value_error(std::string(name) + ": " + std::to_string(table.rows) + " rows, more than the " +
                                    std::to_string(maxTableRows) + " supported");
    }
    if (table.shortRow != noRow) {
        throw pybind11::value_error(std::string(name) + " row " + std::to_string(table.shortRow) +
                                    ": expected at least 3 entries, got " + std::to_string(table.shortRowLength));
    }
}

void requireIndicesBelow(const FaceTable& faces, std::size_t vertexCount) {
    const std::uint32_t* indices = faces.data();
    const std::size_t count = 3 * faces.rows;
    // The largest index settles the usual case in one branch-free pass.
    if (count == 0 || *std::max_element(indices, indices + count) < vertexCount) {
        return;
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (indices[slot] >= vertexCount) {
            throw pybind11::value_error("faces row " + std::to_string(slot / 3) + ": vertex index " +
                                        std::to_string(indices[slot]) + " is not below the vertex count " +
                                        std::to_string(vertexCount));
        }
    }
}

}  // namespace

CurvatureRows computeCurvaturesBinding(const FaceTable& faces, const VertexTable& vertices) {
    requireReadableRows(faces, "faces");
    requireReadableRows(vertices, "vertices");
    requireIndicesBelow(faces, vertices.rows);

    // The result list grows on the calling thread while the team computes
    // the rows after the ones already handed over.
    std::unique_ptr<double[]> rows = newArray<double>(3 * vertices.rows, "curvature rows");
    CurvatureRowsBuilder result(vertices.rows);
    struct Builder : RowsReady {
        CurvatureRowsBuilder& result;
        const double* rows;
        Builder(CurvatureRowsBuilder& built, const double* entries) : result(built), rows(entries) {}
        bool rowsReady(std::size_t endRow) override { return result.add(rows, endRow); }
    } builder(result, rows.get());
    StopSignal stop(&pythonSignalPending);
    try {
        computeCurvatures(faces.data(), faces.rows, vertices.data(), vertices.rows, rows.get(), stop, builder);
    } catch (const Stopped&) {
        // Either the result could not go on, which finish() reports, or a
        // signal handler raised while the rows were computed.
        if (!result.failed()) {
            throw pybind11::error_already_set();
        }
    }
    return result.finish();
}

}  // namespace lithoscope
