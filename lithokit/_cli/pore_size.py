"""``lithokit pore-size``: the pore-size distribution P(δ), the distance from
the phase's voxels to the nearest voxel outside it."""

import lithokit

from .sizes import size_command

COMMAND = size_command("pore-size", "pore-size distribution: distances from the phase to the nearest other voxel",
                       lithokit.pore_size_distribution, lithokit.distance_map, "pore size",
                       "distance from each voxel of the phase to the nearest voxel outside it, in the voxel size's "
                       "unit; 0 outside the phase")
