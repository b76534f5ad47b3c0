"""``lithokit thickness``: the distribution of the local thickness, the radius
of the largest ball inside the phase that covers each voxel."""

import lithokit

from .sizes import size_command

COMMAND = size_command("thickness", "local thickness distribution: the largest ball in the phase covering each voxel",
                       lithokit.thickness_distribution, lithokit.local_thickness, "thickness",
                       "local thickness: the radius of the largest ball in the phase covering each voxel, in the "
                       "voxel size's unit; 0 outside the phase")
