/*
 * Validates a face table and a vertex table, then computes one row of three doubles per vertex
 * into a buffer returned to the caller. Row checks on both tables come before the index scan,
 * which reads three entries per face row. A refused table raises a value error before the output
 * is allocated.
 */
#include "curvaturesBinding.h"

#include "curvatures.h"
#include "pythonSignals.h"

#include <algorithm>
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
        // The zero test comes first because max_element on an empty range returns its end, which
        // must not be read.
        return;
    }
    // Reached only when some index is too large, so the scan ends in a throw naming the first one:
    // slot 7 is reported as row 2.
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

    CurvatureRows rows;
    // The entries start uninitialised; computeCurvatures writes all of them unless it is stopped.
    rows.entries.reset(new double[3 * vertices.rows]);
    rows.rows = vertices.rows;
    runInterruptible([&](StopSignal& stop) {
        computeCurvatures(faces.data(), faces.rows, vertices.data(), vertices.rows, rows.entries.get(), stop);
    });
    return rows;
}

}  // namespace lithoscope
