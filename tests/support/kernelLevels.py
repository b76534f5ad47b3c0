"""Kernel levels as the C++ test drivers take them (IsaLevel in
src/cpuFeatures.h): a driver runs its kernels at the level asked for, or
answers -2 when this CPU cannot execute it."""

KERNEL_LEVELS = {"portable": 0, "popcount": 1, "avx2": 2, "avx512": 3}
UNEXECUTABLE = -2
