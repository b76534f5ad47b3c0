/*
 * Declares the call turning mesh tables into Python curvature rows.
 */
#pragma once

#include "bindings/lithoscope/curvatureRows.h"
#include "bindings/lithoscope/meshTables.h"

namespace lithoscope {

// Throws ValueError for short rows or out-of-range indices before computing.
CurvatureRows computeCurvaturesBinding(const FaceTable& faces, const VertexTable& vertices);

}  // namespace lithoscope
