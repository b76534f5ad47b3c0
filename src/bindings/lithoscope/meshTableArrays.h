// Mesh tables read from 2-D NumPy arrays: in place where the elements need no
// conversion, narrowed in one pass for common index types, and otherwise
// element by element with the outcome the sequence path would give.
#pragma once

#include "bindings/lithoscope/meshTables.h"

namespace lithoscope {

enum class MatrixLoad { loaded, refused, notInPlace };

// The table from an array, or notInPlace for what the sequence path must
// handle: anything but an ndarray (subclasses included), other layouts and
// element types, and every array when conversion is not allowed (the
// conversions of NumPy scalars differ then). Faces refuse float64 elements.
MatrixLoad loadFaceMatrix(PyObject* source, bool convert, FaceTable& table);
MatrixLoad loadVertexMatrix(PyObject* source, bool convert, VertexTable& table);

// The conversions of long tables run no Python code of their own that would
// notice a pending signal, so they ask between blocks of work: every 1024
// rows, every 1024 entries of a long row, and every block of array elements
// (at most a few tens of milliseconds of conversion, usually far less).
// Throws error_already_set when a signal handler raised.
void pollTableSignals();

}  // namespace lithoscope
