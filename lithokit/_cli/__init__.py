"""The ``lithokit`` command line: the toolkit's measurements of image and mesh
files, for batch work.

Every command reads one file, writes a CSV table (or a map as .npy, TIFF or
Zarr) and optionally a PNG plot. Bad input ends the run with one line on
standard error and a non-zero exit status. The commands are modules of this
package, listed in ``registry``; ``common`` holds what they share.
"""

from .app import build_parser, main

__all__ = ["build_parser", "main"]
