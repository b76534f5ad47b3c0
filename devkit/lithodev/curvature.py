"""The peers of the curvature computation, in their strongest forms on one
mesh: libigl (angle defect, Voronoi mass matrix and cotangent Laplacian, the
operators a discrete curvature is built of; and principal curvatures by
quadric fitting) and trimesh (angle defect)."""


def peers(faces, vertices, principal=False):
    """The peers' calls on the mesh by name, and a line for each peer not
    installed. `principal` adds libigl's principal curvatures."""
    functions, missing = {}, []
    try:
        import igl
    except ImportError:
        missing.append("libigl not installed: skipped (pip install libigl)")
    else:
        def iglOperators():
            igl.gaussian_curvature(vertices, faces)
            igl.massmatrix(vertices, faces, igl.MASSMATRIX_TYPE_VORONOI)
            igl.cotmatrix(vertices, faces)

        functions["libigl operators"] = iglOperators
        if principal:
            functions["libigl principal"] = lambda: igl.principal_curvature(vertices, faces)
    try:
        import scipy.sparse  # noqa: F401  (trimesh's defects need it, and trimesh imports without it)
        import trimesh
    except ImportError:
        missing.append("trimesh or scipy not installed: trimesh skipped (pip install trimesh scipy)")
    else:
        functions["trimesh defect"] = lambda: trimesh.Trimesh(vertices, faces, process=False).vertex_defects
    return functions, missing
