"""Triangle meshes for the tests, benchmarks and docs, as NumPy arrays:
faces (F, 3) int64 wound counter-clockwise seen from outside, vertices (V, 3)
float64."""

import math

import numpy as np


def icosphere(level, radius=1.0):
    """Icosahedron subdivided `level` times, its vertices on a sphere:
    10·4^level + 2 vertices."""
    t = (1.0 + math.sqrt(5.0)) / 2.0
    vertices = np.array([[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                         [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]])
    vertices /= np.linalg.norm(vertices, axis=1, keepdims=True)
    faces = np.array([[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
                      [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
                      [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]])
    for _ in range(level):
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        inverse = inverse.reshape(-1)
        midpoints = vertices[unique].mean(axis=1)
        midpoints /= np.linalg.norm(midpoints, axis=1, keepdims=True)
        ab, bc, ca = inverse.reshape(3, -1) + len(vertices)
        a, b, c = faces.T
        faces = np.concatenate([np.stack(corners, axis=1) for corners in
                                ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])])
        vertices = np.concatenate([vertices, midpoints])
    return faces.astype(np.int64), vertices * radius


def torus(majorCount, minorCount, majorRadius=2.0, minorRadius=1.0):
    """Torus of majorCount × minorCount vertices (twice as many faces), the
    tube around the z axis. Its analytic curvatures at tube angle v (v = 0 on
    the outer equator) are in `torusCurvatures`."""
    u = 2.0 * np.pi * np.arange(majorCount) / majorCount
    v = 2.0 * np.pi * np.arange(minorCount) / minorCount
    uu, vv = np.meshgrid(u, v, indexing="ij")
    ring = majorRadius + minorRadius * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu), ring * np.sin(uu), minorRadius * np.sin(vv)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(majorCount), np.arange(minorCount), indexing="ij")
    a = i * minorCount + j
    b = ((i + 1) % majorCount) * minorCount + j
    c = ((i + 1) % majorCount) * minorCount + (j + 1) % minorCount
    d = i * minorCount + (j + 1) % minorCount
    faces = np.concatenate([np.stack([a, b, c], axis=-1).reshape(-1, 3), np.stack([a, c, d], axis=-1).reshape(-1, 3)])
    return faces.astype(np.int64), vertices


def torusCurvatures(vertices, majorRadius=2.0, minorRadius=1.0):
    """Analytic mean curvature (positive, the average of the principal
    curvatures) and Gaussian curvature at the given vertices of `torus`."""
    ring = np.hypot(vertices[:, 0], vertices[:, 1])
    cosV = (ring - majorRadius) / minorRadius
    gaussian = cosV / (minorRadius * (majorRadius + minorRadius * cosV))
    mean = (majorRadius + 2.0 * minorRadius * cosV) / (2.0 * minorRadius * (majorRadius + minorRadius * cosV))
    return mean, gaussian


def irregular(faces, vertices, seed=0, shuffle=True):
    """The mesh with what real meshes bring: fins on some edges (three faces
    on one edge), a second fan at some vertices (two fans meeting at one
    vertex), degenerate faces (a repeated corner, all corners equal, corners
    on one line), vertices that no face uses, some faces wound the other way
    and, with `shuffle`, faces and vertices in a random order."""
    rng = np.random.default_rng(seed)
    faces, vertices = [np.asarray(faces, np.int64)], [np.asarray(vertices, np.float64)]
    count = len(vertices[0])

    def add(points):
        nonlocal count
        vertices.append(np.asarray(points, np.float64).reshape(-1, 3))
        first = count
        count += len(vertices[-1])
        return np.arange(first, count)

    corners = faces[0][rng.choice(len(faces[0]), 60, replace=False)]
    a, b, c = corners.T
    tips = add(vertices[0][a] + vertices[0][b] - vertices[0][c])
    faces.append(np.stack([b, a, tips], axis=1))
    centres = rng.choice(len(vertices[0]), 40, replace=False)
    fan = add(vertices[0][centres, None, :] + rng.normal(scale=0.3, size=(40, 3, 3))).reshape(40, 3)
    faces.append(np.stack([centres, fan[:, 0], fan[:, 1]], axis=1))
    faces.append(np.stack([centres, fan[:, 1], fan[:, 2]], axis=1))
    middles = add((vertices[0][a[:20]] + vertices[0][b[:20]]) / 2)
    faces.append(np.stack([a[:20], middles, b[:20]], axis=1))
    faces.append(np.stack([a[20:30], a[20:30], b[20:30]], axis=1))
    faces.append(np.stack([a[30:35], b[30:35], b[30:35]], axis=1))
    faces.append(np.stack([c[35:40]] * 3, axis=1))
    add(rng.normal(size=(30, 3)))
    faces, vertices = np.concatenate(faces), np.concatenate(vertices)
    flipped = rng.random(len(faces)) < 0.1
    faces[flipped] = faces[flipped][:, ::-1]
    if shuffle:
        order = rng.permutation(len(vertices))
        position = np.empty_like(order)
        position[order] = np.arange(len(order))
        faces, vertices = position[faces][rng.permutation(len(faces))], vertices[order]
    return faces, vertices
