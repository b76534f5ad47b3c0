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

from ._io import Mesh, load

__all__: list = ["Mesh", "load"]
__version__ = "0.1.0"
