"""The meshes moved to lithodev.meshes; this name stays for examples/quickstart.py
until it carries its own."""

from lithodev.meshes import icosphere, irregular, torus, torusCurvatures  # noqa: F401
