#include "morphology/cellWeights.h"

#include <array>
#include <cmath>
#include <vector>

namespace lithoscope {

namespace {

using Corner = std::array<int, 3>;  // (dz, dy, dx)

constexpr double pi = 3.14159265358979323846;

struct Cell {
    int code;
    bool in(const Corner& p) const { return code >> (4 * p[0] + 2 * p[1] + p[2]) & 1; }
};

std::vector<Corner> corners(int dims) {
    std::vector<Corner> all;
    for (int dz = 0; dz < (dims == 3 ? 2 : 1); ++dz) {
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                all.push_back({dz, dy, dx});
            }
        }
    }
    return all;
}

int differing(const Corner& a, const Corner& b) {
    return (a[0] != b[0]) + (a[1] != b[1]) + (a[2] != b[2]);
}

// Pairs of corners whose ends differ in the phase, among the pairs whose
// corners differ in `coordinates` coordinates.
int transitions(const Cell& cell, const std::vector<Corner>& all, int coordinates) {
    int count = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            count += differing(all[i], all[j]) == coordinates && cell.in(all[i]) != cell.in(all[j]);
        }
    }
    return count;
}

// Euler characteristic, in quarters, of a cell's share of a quadrilateral
// (corners in cyclic order) of a plane tiled by such: each corner is shared
// by 4, each side by 2. With `any` (8-connectivity) the phase holds the open
// elements touching it, else (4-connectivity) the closed elements inside it.
int quadrilateralEuler(const Cell& cell, const std::array<Corner, 4>& quad, bool any) {
    int vertices = 0, sides = 0;
    bool face = !any;
    for (int k = 0; k < 4; ++k) {
        const bool a = cell.in(quad[k]), b = cell.in(quad[(k + 1) % 4]);
        vertices += a;
        sides += any ? (a || b) : (a && b);
        face = any ? (face || a) : (face && a);
    }
    return vertices - 2 * sides + 4 * face;
}

// Euler characteristic, in sixths, of a triangle of a plane tiled by
// triangles (each corner shared by 6, each side by 2).
int triangleEuler(const Cell& cell, const std::array<Corner, 3>& triangle) {
    int vertices = 0, sides = 0;
    bool face = true;
    for (int k = 0; k < 3; ++k) {
        const bool a = cell.in(triangle[k]), b = cell.in(triangle[(k + 1) % 3]);
        vertices += a;
        sides += a && b;
        face = face && a;
    }
    return vertices - 3 * sides + 6 * face;
}

// Euler characteristic, in eighths, of a cell's share of the phase in 3-D:
// corners shared by 8 cells, edges by 4, faces by 2. 6-connectivity: the
// closed elements whose corners are all in the phase; 26-connectivity: the
// open elements touching the phase, whose compactly supported Euler
// characteristic is the negative of the set's in three dimensions.
int cubeEuler(const Cell& cell, const std::vector<Corner>& all, bool any) {
    int vertices = 0, edges = 0, faces = 0;
    for (const Corner& p : all) {
        vertices += cell.in(p);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            if (differing(all[i], all[j]) == 1) {
                const bool a = cell.in(all[i]), b = cell.in(all[j]);
                edges += any ? (a || b) : (a && b);
            }
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) {
            int inside = 0;
            for (const Corner& p : all) {
                inside += p[axis] == side && cell.in(p);
            }
            faces += any ? inside > 0 : inside == 4;
        }
    }
    const bool cube = any ? vertices > 0 : vertices == 8;
    const int euler = vertices - 2 * edges + 4 * faces - 8 * cube;
    return any ? -euler : euler;
}

// The 6 faces of the cell, the 6 rectangles through opposite edges and the 8
// triangles cut by the planes normal to the body diagonals, corners in order.
std::vector<std::array<Corner, 4>> faces() {
    std::vector<std::array<Corner, 4>> all;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (int side = 0; side < 2; ++side) {
            std::array<Corner, 4> quad;
            const int cycle[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            for (int k = 0; k < 4; ++k) {
                quad[k][axis] = side;
                quad[k][u] = cycle[k][0];
                quad[k][v] = cycle[k][1];
            }
            all.push_back(quad);
        }
    }
    return all;
}

std::vector<std::array<Corner, 4>> rectangles() {
    std::vector<std::array<Corner, 4>> all;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (int flip = 0; flip < 2; ++flip) {
            // The diagonal (u, v) = (0, flip) → (1, 1 − flip) of the faces normal to `axis`, at both ends of it.
            std::array<Corner, 4> quad;
            const int cycle[4][3] = {{0, 0, flip}, {0, 1, 1 - flip}, {1, 1, 1 - flip}, {1, 0, flip}};
            for (int k = 0; k < 4; ++k) {
                quad[k][axis] = cycle[k][0];
                quad[k][u] = cycle[k][1];
                quad[k][v] = cycle[k][2];
            }
            all.push_back(quad);
        }
    }
    return all;
}

std::vector<std::array<Corner, 3>> triangles(const std::vector<Corner>& all) {
    std::vector<std::array<Corner, 3>> found;
    for (int sy = -1; sy <= 1; sy += 2) {
        for (int sx = -1; sx <= 1; sx += 2) {
            // Corners grouped by their level along the normal (1, sy, sx): the
            // two middle levels hold three corners each.
            for (int level = -2; level <= 3; ++level) {
                std::array<Corner, 3> triangle;
                int size = 0;
                for (const Corner& p : all) {
                    if (p[0] + sy * p[1] + sx * p[2] == level) {
                        if (size < 3) {
                            triangle[size] = p;
                        }
                        ++size;
                    }
                }
                if (size == 3) {
                    found.push_back(triangle);
                }
            }
        }
    }
    return found;
}

}  // namespace

MinkowskiWeights minkowskiWeights(int dims, int connectivity) {
    MinkowskiWeights weights;
    weights.dims = dims;
    weights.features = dims == 3 ? 8 : 4;
    const std::vector<Corner> all = corners(dims);
    const int classes = 1 << all.size();
    weights.perClass.assign(static_cast<std::size_t>(classes * weights.features), 0);
    const bool any = connectivity == 26 || connectivity == 8;
    const auto cellFaces = faces();
    const auto cellRectangles = rectangles();
    const auto cellTriangles = triangles(all);
    // Planar classes index corners by 2·dy + dx: the same bits as dz = 0.
    const std::array<Corner, 4> square{{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}};
    for (int code = 0; code < classes; ++code) {
        const Cell cell{code};
        std::int32_t* row = &weights.perClass[static_cast<std::size_t>(code * weights.features)];
        for (const Corner& p : all) {
            row[0] += cell.in(p);
        }
        row[1] = transitions(cell, all, 1);
        row[2] = transitions(cell, all, 2);
        if (dims == 2) {
            row[3] = quadrilateralEuler(cell, square, any);
            continue;
        }
        row[3] = transitions(cell, all, 3);
        for (const auto& quad : cellFaces) {
            row[4] += quadrilateralEuler(cell, quad, any);
        }
        for (const auto& quad : cellRectangles) {
            row[5] += quadrilateralEuler(cell, quad, any);
        }
        for (const auto& triangle : cellTriangles) {
            row[6] += triangleEuler(cell, triangle);
        }
        row[7] = cubeEuler(cell, all, any);
    }
    return weights;
}

void functionalsOf(const MinkowskiWeights& weights, const std::int64_t* totals, double voxelSize, double* values) {
    const double h = voxelSize;
    const double sqrt2 = std::sqrt(2.0), sqrt3 = std::sqrt(3.0);
    double f[8];
    for (int k = 0; k < weights.features; ++k) {
        f[k] = static_cast<double>(totals[k]);
    }
    if (weights.dims == 3) {
        // Crofton: S = 2 · mean over directions of the crossings per unit
        // area of lines along d, and a lattice's lines along d take an area
        // 1/|d| each. M = 2π · mean over normals of ∫ χ(section) dt, lattice
        // planes normal to d lying 1/|d| apart.
        values[0] = f[0] / 8.0 * (h * h * h);
        values[1] = 2.0 * (h * h) *
                    (axisDirectionWeight * (f[1] / 4.0) + faceDirectionWeight * (f[2] / 2.0) / sqrt2 +
                     bodyDirectionWeight * f[3] / sqrt3);
        values[2] = 2.0 * pi * h *
                    (axisDirectionWeight * (f[4] / 8.0) + faceDirectionWeight * (f[5] / 4.0) / sqrt2 +
                     bodyDirectionWeight * (f[6] / 6.0) / sqrt3);
        values[3] = f[7] / 8.0;
    } else {
        // Cauchy: L = π/2 · mean over the 4 directions (a quarter each) of the
        // crossings per unit length of lines along d, 1/|d| apart.
        values[0] = f[0] / 4.0 * (h * h);
        values[1] = pi / 2.0 * h * (0.25 * (f[1] / 2.0) + 0.25 * f[2] / sqrt2);
        values[2] = f[3] / 4.0;
    }
}

double perVolume(double value, std::int64_t cells, double voxelSize, int dims) {
    const double cell = dims == 3 ? voxelSize * voxelSize * voxelSize : voxelSize * voxelSize;
    return value / (static_cast<double>(cells) * cell);
}

}  // namespace lithoscope
