/*
 * Turns face and vertex tables into curvature rows, refusing unusable input with ValueError.
 */
#pragma once

#include "curvatureRows.h"
#include "meshTables.h"

namespace lithoscope {

CurvatureRows computeCurvaturesBinding(const FaceTable& faces, const VertexTable& vertices);

}  // namespace lithoscope
