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
    size_distribution,
    thickness_distribution,
)
from ._io import Mesh, load, read_voxel_size  # noqa: E402
from ._morphology import MinkowskiMap, MinkowskiResult, minkowski, minkowski_map  # noqa: E402
from ._porosity import (LocalPorosity, PhaseFraction, PhaseFractions, PorosityMap, PorosityProfile,  # noqa: E402
                        local_porosity, phase_fractions, porosity, porosity_image, porosity_map, porosity_profile)
from ._surface import surface  # noqa: E402
from ._two_point import (ChordLengthResult, LinealPathResult, TwoPointResult, chord_lengths,  # noqa: E402
                         cluster_probability, lineal_path, two_point_probability)

__all__: list = [
    "ChordLengthResult",
    "Curvatures",
    "LinealPathResult",
    "LocalPorosity",
    "Mesh",
    "MinkowskiMap",
    "MinkowskiResult",
    "PhaseFraction",
    "PhaseFractions",
    "PorosityMap",
    "PorosityProfile",
    "SizeDistribution",
    "TwoPointResult",
    "chord_lengths",
    "cluster_probability",
    "curvatures",
    "distance_map",
    "lineal_path",
    "load",
    "local_porosity",
    "local_thickness",
    "minkowski",
    "minkowski_map",
    "phase_fractions",
    "pore_size_distribution",
    "porosity",
    "porosity_image",
    "porosity_map",
    "porosity_profile",
    "size_distribution",
    "read_voxel_size",
    "surface",
    "thickness_distribution",
    "two_point_probability",
]
__version__ = "0.1.0"
