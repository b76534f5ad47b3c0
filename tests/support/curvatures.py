"""Literal reference of the mesh curvatures: every operation on Python floats
(IEEE doubles) in the order written, the O(V·F) scan per vertex, the system's
own constants, on the coordinates brought near 1 by a power of two where the
mesh lies beyond 2^±64 (the rows then scaled back); and bit-exact comparison
of result rows. The compiled literal
computation and the conversion floor are in lithodev.yardsticks."""

import math
import struct


HALF_TURN = 3.1415926
OBTUSE = 1.57075
FULL_TURN = 6.283


def divide(a, b):
    """IEEE division: Python raises on a zero divisor where C does not."""
    if b == 0.0:
        if a != a or a == 0.0:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def acos(x):
    """C acos: NaN past ±1, where Python raises."""
    return math.acos(x) if -1.0 <= x <= 1.0 else math.nan


def length(v):
    return math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def scaled(x, exponent):
    """x · 2^exponent as C's ldexp: infinite past the range, where Python raises."""
    try:
        return math.ldexp(x, exponent)
    except OverflowError:
        return math.copysign(math.inf, x)


def meshScaleExponent(faces, vertices):
    """The power of two the mesh's coordinates are taken times: 0 when every
    finite coordinate lies within 2^±64 in magnitude (or is 0), else the k
    that brings the largest finite magnitude among the faces' corners into
    [0.5, 1), unless that one lies within the range too."""
    def largest(values):
        return max((abs(x) for x in values if math.isfinite(x)), default=0.0)

    def unscaled(magnitude):
        return magnitude == 0.0 or 2.0**-64 <= magnitude <= 2.0**64

    if unscaled(largest(x for row in vertices for x in row[:3])):
        return 0
    corners = largest(x for face in faces for i in face[:3] for x in vertices[i][:3])
    return 0 if unscaled(corners) else -math.frexp(corners)[1]


def referenceCurvatures(faces, vertices):
    faces = [list(row) for row in faces]
    vertices = [[float(x) for x in row] for row in vertices]
    exponent = meshScaleExponent(faces, vertices)
    if exponent == 0:
        return literalCurvatures(faces, vertices)
    rows = literalCurvatures(faces, [[scaled(x, exponent) for x in row[:3]] for row in vertices])
    return [[scaled(mean, exponent), scaled(gaussian, 2 * exponent), scaled(area, -2 * exponent)]
            for mean, gaussian, area in rows]


def literalCurvatures(faces, vertices):
    faceCount, vertexCount = len(faces), len(vertices)
    rows = [[0.0, 0.0, 0.0] for _ in range(vertexCount)]
    faceUnitNormal, faceEdges, faceEdgeLengths, faceCornerAngles, faceIncenter, faceArea = [], [], [], [], [], []
    for row in faces:
        p0, p1, p2 = (vertices[i] for i in row[:3])
        sideA = [p0[k] - p1[k] for k in range(3)]
        sideB = [p0[k] - p2[k] for k in range(3)]
        faceCross = cross(sideA, sideB)
        crossLength = length(faceCross)
        faceUnitNormal.append([divide(c, crossLength) for c in faceCross])
        e0 = [p1[k] - p0[k] for k in range(3)]
        e1 = [p2[k] - p1[k] for k in range(3)]
        e2 = [p0[k] - p2[k] for k in range(3)]
        faceEdges.append([e0, e1, e2])
        l0, l1, l2 = length(e0), length(e1), length(e2)
        faceEdgeLengths.append([l0, l1, l2])
        t = [divide(-e2[k], l2) * divide(e0[k], l0) for k in range(3)]
        u = [divide(-e0[k], l0) * divide(e1[k], l1) for k in range(3)]
        a0 = acos((t[0] + t[1]) + t[2])
        a1 = acos((u[0] + u[1]) + u[2])
        faceCornerAngles.append([a0, a1, (HALF_TURN - a0) - a1])
        perimeter = (l0 + l1) + l2
        faceIncenter.append([divide((l0 * p2[k] + l1 * p0[k]) + l2 * p1[k], perimeter) for k in range(3)])
        faceArea.append(0.5 * length(cross(e0, e1)))

    vertexAngleSum = [0.0] * vertexCount
    for j in range(vertexCount):
        meanCurvatureVector = [0.0, 0.0, 0.0]
        vertexNormal = [0.0, 0.0, 0.0]
        incidentFaces = []
        for k in range(faceCount):
            if faces[k][0] == j or faces[k][1] == j or faces[k][2] == j:
                incidentFaces.append(k)
        for f in incidentFaces:
            c = [faces[f][0], faces[f][1], faces[f][2]].index(j)
            n, p = (c + 1) % 3, (c + 2) % 3
            a, edges, lengths = faceCornerAngles[f], faceEdges[f], faceEdgeLengths[f]
            vertexAngleSum[j] += a[c]
            for k in range(3):
                meanCurvatureVector[k] += divide(edges[c][k], math.tan(a[p])) - divide(edges[p][k], math.tan(a[n]))
            if a[c] >= OBTUSE:
                rows[j][2] += 0.5 * faceArea[f]
            elif a[0] >= OBTUSE or a[1] >= OBTUSE or a[2] >= OBTUSE:
                rows[j][2] += 0.25 * faceArea[f]
            else:
                rows[j][2] += 0.125 * (divide(lengths[c] * lengths[c], math.tan(a[p]))
                                       + divide(lengths[p] * lengths[p], math.tan(a[n])))
            d = length([faceIncenter[f][k] - vertices[j][k] for k in range(3)])
            w = divide(1.0, d)
            for k in range(3):
                vertexNormal[k] += faceUnitNormal[f][k] * w
        rows[j][1] = divide(FULL_TURN - vertexAngleSum[j], rows[j][2])
        normalLength = length(vertexNormal)
        vertexNormal = [divide(x, normalLength) for x in vertexNormal]
        meanCurvatureVector = [divide(x * 0.25, rows[j][2]) for x in meanCurvatureVector]
        dot = (meanCurvatureVector[0] * vertexNormal[0] + meanCurvatureVector[1] * vertexNormal[1]) \
            + meanCurvatureVector[2] * vertexNormal[2]
        meanCurvature = length(meanCurvatureVector)
        rows[j][0] = -meanCurvature if dot < 0.0 else meanCurvature
    return rows


def bits(x):
    """Bit pattern of a double, with every NaN alike."""
    return "nan" if math.isnan(x) else struct.pack("<d", x)


def assertSameRows(actual, expected):
    assert type(actual) is list and len(actual) == len(expected)
    for j, (row, wanted) in enumerate(zip(actual, expected)):
        assert type(row) is list and all(type(x) is float for x in row), j
        assert [bits(x) for x in row] == [bits(x) for x in wanted], (j, row, wanted)
