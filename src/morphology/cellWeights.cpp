#include "morphology/cellWeights.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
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
// corners differ in exactly the coordinates of `axes` (bit a: coordinate a).
int transitions(const Cell& cell, const std::vector<Corner>& all, int axes) {
    int count = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            const int apart = (all[i][0] != all[j][0]) | (all[i][1] != all[j][1]) << 1 | (all[i][2] != all[j][2]) << 2;
            count += apart == axes && cell.in(all[i]) != cell.in(all[j]);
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

constexpr int features3d = 16, features2d = 5;

}  // namespace

std::vector<std::int32_t> cellFeatures(int dims, int connectivity) {
    const int features = dims == 3 ? features3d : features2d;
    const std::vector<Corner> all = corners(dims);
    const int classes = 1 << all.size();
    std::vector<std::int32_t> perClass(static_cast<std::size_t>(classes * features), 0);
    const bool any = connectivity == 26 || connectivity == 8;
    const auto cellFaces = faces();
    const auto cellRectangles = rectangles();
    const auto cellTriangles = triangles(all);
    // Planar classes index corners by 2·dy + dx: the same bits as dz = 0.
    const std::array<Corner, 4> square{{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}};
    for (int code = 0; code < classes; ++code) {
        const Cell cell{code};
        std::int32_t* row = &perClass[static_cast<std::size_t>(code * features)];
        for (const Corner& p : all) {
            row[0] += cell.in(p);
        }
        if (dims == 2) {
            row[1] = transitions(cell, all, 2);
            row[2] = transitions(cell, all, 4);
            row[3] = transitions(cell, all, 6);
            row[4] = quadrilateralEuler(cell, square, any);
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            row[1 + a] = transitions(cell, all, 1 << a);
            row[4 + a] = transitions(cell, all, 7 & ~(1 << a));
        }
        row[7] = transitions(cell, all, 7);
        // faces() and rectangles() come two per axis, in axis order.
        for (std::size_t f = 0; f < cellFaces.size(); ++f) {
            row[8 + f / 2] += quadrilateralEuler(cell, cellFaces[f], any);
            row[11 + f / 2] += quadrilateralEuler(cell, cellRectangles[f], any);
        }
        for (const auto& triangle : cellTriangles) {
            row[14] += triangleEuler(cell, triangle);
        }
        row[15] = cubeEuler(cell, all, any);
    }
    return perClass;
}

namespace {

double norm(const AxisScale& scale, const LatticeStep& step) {
    double sum = 0;
    for (int a = 0; a < 3; ++a) {
        sum += step[a] * scale[a] * (step[a] * scale[a]);
    }
    return std::sqrt(sum);
}

// Coefficients of the raw features, functionals × features.
//
// Surface area (Crofton): S = 2 · mean over directions u of the crossings of
// ∂X per unit area of the lines along u. Along a lattice step d the lines
// through the voxels take an area V/|d| each (V the voxel's volume), so the
// T_d voxel pairs (x, x + d) with one end in the phase give S = 2 Σ w_d T_d V/|d|,
// w_d the sphere's share of d (directionShares.h).
//
// Integral of mean curvature: M = 2π · mean over normals n of ∫ χ(X ∩ plane
// at n·x = t) dt. The lattice planes of one family are spanned by two steps;
// their normal is a step m of the reciprocal lattice (m_a / h_a per axis) and
// they lie 1/|m/h| apart, so M = 2π Σ w'_m (1/|m/h|) Σ_planes χ, w'_m the
// sphere's share of m among the reciprocal lattice's steps. Faces normal to
// axis a: m = e_a; rectangles through the edges along a: m has 1 on the two
// other axes; triangles: m = (1, 1, 1).
//
// In 2-D (Cauchy): L = π/2 · mean over directions of the crossings per unit
// length of the lines along d, which lie A/|d| apart (A the pixel's area).
std::vector<double> rawCoefficients(int dims, const AxisScale& h) {
    if (dims == 2) {
        const AxisScale plane{1.0, h[1], h[2]};
        const double area = h[1] * h[2];
        std::vector<double> c(static_cast<std::size_t>(3 * features2d), 0.0);
        c[0] = area / 4.0;
        const LatticeStep steps[3] = {{0, 1, 0}, {0, 0, 1}, {0, 1, 1}};
        const double unitShare[3] = {0.5, 0.5, 1.0};
        for (int f = 0; f < 3; ++f) {
            c[features2d + 1 + f] = pi / 2.0 * circleShare(steps[f], plane) * (area / norm(plane, steps[f])) * unitShare[f];
        }
        c[2 * features2d + 4] = 0.25;
        return c;
    }
    const double volume = h[0] * h[1] * h[2];
    const AxisScale reciprocal{1.0 / h[0], 1.0 / h[1], 1.0 / h[2]};
    std::vector<double> c(static_cast<std::size_t>(4 * features3d), 0.0);
    double* V = c.data();
    double* S = V + features3d;
    double* M = S + features3d;
    double* chi = M + features3d;
    V[0] = volume / 8.0;
    const auto crossings = [&](const LatticeStep& d, double unitShare) {
        return 2.0 * sphereShare(d, h) * (volume / norm(h, d)) * unitShare;
    };
    const auto sections = [&](const LatticeStep& m, double unitShare) {
        return 2.0 * pi * sphereShare(m, reciprocal) * (1.0 / norm(reciprocal, m)) * unitShare;
    };
    for (int a = 0; a < 3; ++a) {
        LatticeStep axis{0, 0, 0}, diagonal{1, 1, 1};
        axis[a] = 1;
        diagonal[a] = 0;
        S[1 + a] = crossings(axis, 0.25);
        S[4 + a] = crossings(diagonal, 0.5);
        M[8 + a] = sections(axis, 0.125);
        M[11 + a] = sections(diagonal, 0.25);
    }
    S[7] = crossings({1, 1, 1}, 1.0);
    M[14] = sections({1, 1, 1}, 1.0 / 6.0);
    chi[15] = 0.125;
    return c;
}

MinkowskiWeights builtWeights(int dims, int connectivity, const AxisScale& spacing) {
    MinkowskiWeights weights;
    weights.dims = dims;
    const int features = dims == 3 ? features3d : features2d;
    const int functionals = weights.functionals();
    const std::vector<std::int32_t> raw = cellFeatures(dims, connectivity);
    const std::vector<double> rawCoefficient = rawCoefficients(dims, spacing);
    const std::size_t classes = raw.size() / static_cast<std::size_t>(features);
    // term[f]: the pooled term of feature f, its coefficients the first's.
    std::vector<int> term(static_cast<std::size_t>(features));
    std::vector<int> firstOf;
    for (int f = 0; f < features; ++f) {
        const auto same = [&](int g) {
            for (int k = 0; k < functionals; ++k) {
                if (rawCoefficient[static_cast<std::size_t>(k * features + f)] !=
                    rawCoefficient[static_cast<std::size_t>(k * features + g)]) {
                    return false;
                }
            }
            return true;
        };
        const auto found = std::find_if(firstOf.begin(), firstOf.end(), same);
        term[static_cast<std::size_t>(f)] = static_cast<int>(found - firstOf.begin());
        if (found == firstOf.end()) {
            firstOf.push_back(f);
        }
    }
    weights.terms = static_cast<int>(firstOf.size());
    weights.perClass.assign(classes * static_cast<std::size_t>(weights.terms), 0);
    for (std::size_t c = 0; c < classes; ++c) {
        for (int f = 0; f < features; ++f) {
            weights.perClass[c * static_cast<std::size_t>(weights.terms) + static_cast<std::size_t>(term[f])] +=
                raw[c * static_cast<std::size_t>(features) + static_cast<std::size_t>(f)];
        }
    }
    weights.coefficients.assign(static_cast<std::size_t>(functionals * weights.terms), 0.0);
    for (int k = 0; k < functionals; ++k) {
        for (int t = 0; t < weights.terms; ++t) {
            weights.coefficients[static_cast<std::size_t>(k * weights.terms + t)] =
                rawCoefficient[static_cast<std::size_t>(k * features + firstOf[static_cast<std::size_t>(t)])];
        }
    }
    return weights;
}

}  // namespace

// Kept for the process's later calls: the direction shares of a lattice take
// longer than the counts of a small image.
MinkowskiWeights minkowskiWeights(int dims, int connectivity, const AxisScale& spacing) {
    struct Built {
        int dims, connectivity;
        AxisScale spacing;
        MinkowskiWeights weights;
    };
    constexpr std::size_t kept = 16;
    static std::mutex guard;
    static std::vector<Built> built;
    const std::lock_guard<std::mutex> lock(guard);
    for (const Built& entry : built) {
        if (entry.dims == dims && entry.connectivity == connectivity && entry.spacing == spacing) {
            return entry.weights;
        }
    }
    if (built.size() == kept) {
        built.erase(built.begin());
    }
    built.push_back({dims, connectivity, spacing, builtWeights(dims, connectivity, spacing)});
    return built.back().weights;
}

void functionalsOf(const MinkowskiWeights& weights, const std::int64_t* totals, double* values) {
    for (int k = 0; k < weights.functionals(); ++k) {
        double sum = 0;
        for (int t = 0; t < weights.terms; ++t) {
            const double c = weights.coefficients[static_cast<std::size_t>(k * weights.terms + t)];
            if (c != 0) {
                sum += c * static_cast<double>(totals[t]);
            }
        }
        values[k] = sum;
    }
}

double perVolume(double value, std::int64_t cells, const AxisScale& spacing, int dims) {
    const double cell = dims == 3 ? spacing[0] * spacing[1] * spacing[2] : spacing[1] * spacing[2];
    return value / (static_cast<double>(cells) * cell);
}

}  // namespace lithoscope
