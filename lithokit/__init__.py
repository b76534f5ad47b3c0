"""lithokit: the practitioner's toolkit of lithoscope.

Checked input with plain messages, results as NumPy arrays, and the
measurements practitioners call most, on the same C++ core as the
``lithoscope`` module.
"""

try:
    from . import _native  # noqa: F401
except ImportError as error:  # a source checkout, not an installed build
    raise ImportError(
        "lithokit's native extension is not built here; install the package "
        "(pip install .) and import it from outside the source tree"
    ) from error

from ._curvatures import Curvatures, curvatures  # noqa: E402
from ._distances import (  # noqa: E402
    SizeDistribution,
    distance_map,
    local_thickness,
    pore_size_distribution,
    thickness_distribution,
)
from ._io import Mesh, load  # noqa: E402
from ._morphology import MinkowskiMap, MinkowskiResult, minkowski, minkowski_map  # noqa: E402
from ._porosity import LocalPorosity, local_porosity, porosity_image, porosity_map  # noqa: E402
from ._two_point import LinealPathResult, TwoPointResult, chord_lengths, lineal_path, two_point_probability  # noqa: E402

__all__: list = [
    "Curvatures",
    "LinealPathResult",
    "LocalPorosity",
    "Mesh",
    "MinkowskiMap",
    "MinkowskiResult",
    "SizeDistribution",
    "TwoPointResult",
    "chord_lengths",
    "curvatures",
    "distance_map",
    "lineal_path",
    "load",
    "local_porosity",
    "local_thickness",
    "minkowski",
    "minkowski_map",
    "pore_size_distribution",
    "porosity_image",
    "porosity_map",
    "thickness_distribution",
    "two_point_probability",
]
__version__ = "0.1.0"
