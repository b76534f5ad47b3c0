import pathlib
import sys

# The shared test helpers are imported as the package "support", from a
# checkout as well as from a copy of tests/ beside an installed wheel.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
