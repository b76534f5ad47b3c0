// The cost of moving the curvature tables through pybind11's own conversions
// and nothing else: the floor that the list path of computeCurvatures is
// measured against in bench/curvatures.py. The tests also use it as the
// yardstick for which inputs those conversions accept.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

using FaceRows = std::vector<std::vector<std::uint32_t>>;
using VertexRows = std::vector<std::vector<double>>;

PYBIND11_MODULE(conversionFloor, module) {
    // Same arguments and a result of the same size as computeCurvatures.
    module.def("convertOnly", [](const FaceRows&, const VertexRows& vertices) {
        VertexRows rows(vertices.size(), std::vector<double>(3, 0.0));
        for (std::size_t j = 0; j < vertices.size(); ++j) {
            for (std::size_t k = 0; k < 3 && k < vertices[j].size(); ++k) {
                rows[j][k] = vertices[j][k];
            }
        }
        return rows;
    });
    // The converted tables themselves.
    module.def("tables", [](const FaceRows& faces, const VertexRows& vertices) {
        return std::make_pair(faces, vertices);
    });
}
