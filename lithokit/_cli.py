"""The ``lithokit`` command line: the toolkit's measurements of image and mesh
files, for batch work.

Every command reads one file, writes a CSV table (or a map as .npy, TIFF or
Zarr) and optionally a PNG plot. Bad input ends the run with one line on
standard error and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import pathlib
import sys
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from ._progress import Progress

PROG = "lithokit"
MAP_SUFFIXES = (".npy", ".tif", ".tiff", ".zarr")
# A progress bar over slabs of the porosity map only pays for maps of at least
# this many points; smaller ones are one call.
SLAB_POINTS = 1 << 22
SLAB_COUNT = 32
TABLE_BLOCK = 1 << 16


class UsageError(Exception):
    """Bad command-line input found after parsing (a file, a combination)."""


class _Parser(argparse.ArgumentParser):
    """Errors as one line naming the command, instead of usage and error."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _Formatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog: str) -> None:
        super().__init__(prog, max_help_position=30, width=100)


def _integers(text: str) -> List[int]:
    try:
        values = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected integers separated by commas, got {text!r}") from None
    if not values:
        raise argparse.ArgumentTypeError("expected at least one integer")
    return values


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 (all cores) or a positive count, got {value}")
    return value


def _axis(text: str) -> Optional[int]:
    if text == "radial":
        return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected radial, 0, 1 or 2, got {text!r}") from None


def _add(group: Any, *names: str, help: str, **options: Any) -> None:
    """An option whose help ends with its default."""
    shown = options.pop("shown", None)
    if shown is None:
        default = options.get("default")
        if options.get("action") == "store_true":
            shown = "off"
        elif isinstance(default, (list, tuple)):
            shown = ",".join(str(value) for value in default)
        else:
            shown = "%(default)s"
    group.add_argument(*names, help=f"{help} (default: {shown})", **options)


# The options, in groups shared by the commands. Each function adds one group.

def _image_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("input")
    group.add_argument("input", metavar="IMAGE", type=pathlib.Path,
                       help="image file: TIFF stack (or a folder of TIFF slices), .npy, Zarr store, or a raw "
                            "file with --shape and --dtype")
    _add(group, "--shape", type=_integers, metavar="Z,Y,X", default=None, shown="none",
         help="shape of a raw image (and of a raw mask)")
    _add(group, "--dtype", default=None, shown="none", help="element type of a raw image and mask, e.g. uint8, '>u2'")
    _add(group, "--phase", type=int, metavar="LABEL", default=1, help="label of the phase measured (the pores)")
    _add(group, "--mask", type=pathlib.Path, metavar="FILE", default=None, shown="none, every voxel",
         help="mask image of the same shape: nonzero inside the sample, 0 outside")


def _output_options(parser: argparse.ArgumentParser, table: bool) -> None:
    group = parser.add_argument_group("output")
    if table:
        _add(group, "-o", "--output", type=pathlib.Path, metavar="PATH", default=None,
             shown="the input's name with .COMMAND.csv, in the current folder",
             help="where to write the table, a .csv file or - for standard output")
    else:
        _add(group, "-o", "--output", type=pathlib.Path, metavar="PATH", default=None,
             shown="the input's name with .porosity.npy, in the current folder",
             help="where to write the map: .npy, .tif, .tiff or .zarr")
    _add(group, "--plot", type=pathlib.Path, metavar="PNG", default=None, shown="none",
         help="also draw the result into this PNG file (needs matplotlib)")


def _run_options(parser: argparse.ArgumentParser, threads: bool) -> None:
    group = parser.add_argument_group("run")
    if threads:
        _add(group, "--threads", type=_threads, metavar="N", default=0, help="threads to compute on; 0: all cores")
    _add(group, "--quiet", action="store_true", help="no progress bar and no summary line on standard error")


def _dask_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("dask")
    _add(group, "--scheduler", metavar="ADDRESS|local:N", default=None, shown="none, in this process",
         help="run on the dask.distributed scheduler at ADDRESS, or on a local cluster of N worker "
              "processes, and print its dashboard link (needs the dask extra)")


def _porosity_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("porosity options")
    _add(group, "--half-size", type=int, metavar="L", default=8,
         help="windows of side 2L+1 voxels around every map point")
    _add(group, "--step", type=int, metavar="S", default=1, help="a map point every S voxels along each axis")
    _add(group, "--percent", action="store_true",
         help="the image is already in percent (0-100 pore percent, 255 ignored) instead of labels")


def _s2_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("s2 options")
    _add(group, "--max-distance", type=float, metavar="R", default=10.0, help="largest distance, in voxels")
    _add(group, "--axis", type=_axis, metavar="radial|0|1|2", default="radial",
         help="radial shells, or lags along one axis")


def _lineal_path_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("lineal-path options")
    _add(group, "--axis", type=int, metavar="A", default=0, help="axis of the segments")
    _add(group, "--max-distance", type=int, metavar="R", default=10, help="longest segment, in voxels")


def _chords_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("chords options")
    _add(group, "--axis", type=int, metavar="A", default=0, help="axis of the chords")


def _rev_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("rev options")
    _add(group, "--half-sizes", type=_integers, metavar="L,L,...", default=[2, 4, 8, 16],
         help="window half-sizes; windows of side 2L+1 lie inside the image")
    _add(group, "--count", type=int, metavar="N", default=1000, help="random windows per half-size")
    _add(group, "--seed", type=int, default=0, help="seed of the window centres")
    _add(group, "--tolerance", type=float, metavar="P", default=None, shown="none",
         help="also report the half-size from which on the spread stays within P percentage points")
    _add(group, "--percent", action="store_true",
         help="the image is already in percent (0-100 pore percent, 255 ignored) instead of labels")


def _mesh_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("input")
    group.add_argument("input", metavar="MESH", type=pathlib.Path, help="triangle mesh: .ply, .obj, .stl or .off")


@dataclasses.dataclass(frozen=True)
class _Command:
    name: str
    summary: str
    suffix: str
    options: Callable[[argparse.ArgumentParser], None]
    image: bool = True


COMMANDS = [
    _Command("porosity", "local porosity map: percent pore in a window around every (step-th) voxel", ".porosity.npy",
             _porosity_options),
    _Command("s2", "two-point probability S2 of the phase, radial or along an axis", ".s2.csv", _s2_options),
    _Command("lineal-path", "lineal-path function of the phase along an axis", ".lineal-path.csv",
             _lineal_path_options),
    _Command("chords", "chord-length histogram of the phase along an axis", ".chords.csv", _chords_options),
    _Command("rev", "local porosity distributions against window size (representative volume)", ".rev.csv",
             _rev_options),
    _Command("curvatures", "per-vertex mean, Gaussian and principal curvatures and areas of a mesh",
             ".curvatures.csv", lambda parser: None, image=False),
]


def build_parser() -> argparse.ArgumentParser:
    """The parser of the ``lithokit`` command line."""
    parser = _Parser(prog=PROG, formatter_class=_Formatter,
                     description="Measurements of micro-CT images and meshes from files: porosity maps, "
                                 "two-point statistics, representative volumes, curvatures.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_Parser)
    for command in COMMANDS:
        sub = commands.add_parser(command.name, help=command.summary, description=command.summary,
                                  formatter_class=_Formatter)
        if command.image:
            _image_options(sub)
        else:
            _mesh_options(sub)
        command.options(sub)
        _output_options(sub, table=command.suffix.endswith(".csv"))
        # lithokit.curvatures takes no thread count: it runs on OpenMP's default team (OMP_NUM_THREADS).
        _run_options(sub, threads=command.image)
        if command.image:
            _dask_options(sub)
        sub.set_defaults(run=_RUNNERS[command.name])
    parser.epilog = _every_option(commands)
    return parser


def _every_option(commands: Any) -> str:
    """The options of every command with their defaults, for the top-level help:
    each shared group once, naming the commands that take it, then each
    command's own group."""
    groups: Dict[Any, Any] = {}
    for command in COMMANDS:
        for group in commands.choices[command.name]._action_groups:
            actions = [action for action in group._group_actions if not isinstance(action, argparse._HelpAction)]
            if actions:
                key = (group.title, tuple(action.dest for action in actions), tuple(a.help for a in actions))
                groups.setdefault(key, (group.title, actions, []))[2].append(command.name)
    formatter = _Formatter(PROG)
    # Shared groups first.
    for title, actions, users in sorted(groups.values(), key=lambda group: len(group[2]) == 1):
        formatter.start_section(title if title.endswith(" options") else f"{title}: {', '.join(users)}")
        formatter.add_arguments(actions)
        formatter.end_section()
    return ("every command's options (each also in lithokit COMMAND --help):\n\n" + formatter.format_help()
            + "\nexample: lithokit s2 scan.tif --max-distance 20 --plot s2.png")


def _version() -> str:
    from . import __version__

    return __version__


# Reading and writing.

def _load_image(arguments: argparse.Namespace, path: pathlib.Path, lazy: bool) -> Any:
    from ._io import load, readable_in_blocks

    shape = tuple(arguments.shape) if arguments.shape is not None else None
    # Files that can be are read block by block; others into memory, then
    # handed to the scheduler in chunks.
    chunked = lazy and readable_in_blocks(path)
    image = load(path, shape=shape, dtype=arguments.dtype, dask=chunked)
    if hasattr(image, "faces"):
        raise UsageError(f"{path}: a mesh; the image commands read TIFF, .npy, Zarr and raw images")
    if lazy and not chunked:
        import dask.array

        image = dask.array.from_array(image, chunks="auto")
    return image


def _load_mask(arguments: argparse.Namespace, lazy: bool) -> Any:
    if arguments.mask is None:
        return None
    mask = _load_image(arguments, arguments.mask, lazy)
    if mask.dtype == bool:
        return mask
    if mask.dtype.kind not in "iu":
        raise UsageError(f"--mask {arguments.mask}: holds {mask.dtype} values; a mask holds integers or booleans, "
                         "nonzero inside the sample")
    return mask != 0


def _load_inputs(arguments: argparse.Namespace) -> Tuple[Any, Any]:
    """The image and the mask (None without --mask) of an image command, as
    Dask arrays when it runs on a scheduler."""
    lazy = arguments.scheduler is not None
    return _load_image(arguments, arguments.input, lazy), _load_mask(arguments, lazy)


def _default_output(arguments: argparse.Namespace, suffix: str) -> pathlib.Path:
    name = arguments.input.name
    for known in (".tif", ".tiff", ".npy", ".zarr", ".raw", ".ply", ".obj", ".stl", ".off"):
        if name.lower().endswith(known):
            name = name[: -len(known)]
            break
    return pathlib.Path(name + suffix)


def _check_output(path: pathlib.Path, allowed: Sequence[str], option: str) -> None:
    if str(path) == "-" and ".csv" in allowed:
        return
    if path.suffix.lower() not in allowed:
        raise UsageError(f"{option} {path}: expected a name ending in {', '.join(allowed)}")
    if not path.parent.is_dir():
        raise UsageError(f"{option} {path}: the folder {path.parent} does not exist")
    if path.suffix.lower() in (".tif", ".tiff"):
        _require("tifffile", "io", f"{option} {path} (TIFF)")
    if path.suffix.lower() == ".zarr":
        _require("zarr", "io", f"{option} {path} (Zarr)")
    if path.suffix.lower() == ".png":
        _require("matplotlib", "demo", f"{option} {path}")


def _require(module: str, extra: str, what: str) -> None:
    import importlib.util

    if importlib.util.find_spec(module) is None:
        raise UsageError(f"{what} needs {module}, which is not installed: pip install 'lithoscope[{extra}]'")


def _columns(result: Any) -> Dict[str, np.ndarray]:
    """The table of a result: its one-dimensional arrays of the common length,
    in field order."""
    arrays = {field.name: np.asarray(getattr(result, field.name)) for field in dataclasses.fields(result)}
    arrays = {name: array for name, array in arrays.items() if array.ndim == 1}
    lengths = [len(array) for array in arrays.values()]
    rows = max(set(lengths), key=lengths.count)
    return {name: array for name, array in arrays.items() if len(array) == rows}


def _format(array: np.ndarray) -> List[str]:
    if array.dtype == bool:
        return ["1" if value else "0" for value in array]
    if array.dtype.kind in "iu":
        return [str(value) for value in array.tolist()]
    # The shortest text that reads back as the same number.
    return [repr(value) for value in array.astype(np.float64).tolist()]


def _write_table(path: pathlib.Path, columns: Dict[str, np.ndarray]) -> None:
    rows = len(next(iter(columns.values())))
    with contextlib.ExitStack() as stack:
        file = sys.stdout if str(path) == "-" else stack.enter_context(open(path, "w"))
        file.write(",".join(columns) + "\n")
        # A block of rows at a time: the text of a large mesh's table never
        # sits in memory whole.
        for start in range(0, rows, TABLE_BLOCK):
            texts = [_format(array[start:start + TABLE_BLOCK]) for array in columns.values()]
            file.write("".join(",".join(row) + "\n" for row in zip(*texts)))
        file.flush()


def _write_map(path: pathlib.Path, values: Any) -> None:
    suffix = path.suffix.lower()
    lazy = not isinstance(values, np.ndarray)
    if suffix == ".zarr":
        if lazy:
            values.to_zarr(str(path), overwrite=True)
        else:
            import zarr

            zarr.save_array(str(path), values)
        return
    if lazy:
        values = values.compute()
    if suffix == ".npy":
        np.save(path, values)
    else:
        import tifffile

        # One page per plane, whatever the last axis's length.
        tifffile.imwrite(str(path), values, photometric="minisblack")


# Running on Dask.

@contextlib.contextmanager
def _scheduler(address: Optional[str], threads: int, quiet: bool, prefix: str) -> Iterator[None]:
    if address is None:
        yield
        return
    workers = 0
    if address.startswith("local:"):
        # The address is checked before the import, so a mistyped one is named
        # as such whether or not Dask is installed.
        try:
            workers = int(address[len("local:"):])
        except ValueError:
            workers = 0
        if workers <= 0:
            raise UsageError(f"--scheduler {address}: expected local:N with N worker processes, N >= 1")
    try:
        import distributed
    except ImportError:
        raise UsageError("--scheduler needs dask.distributed, which is not installed: "
                         "pip install 'lithoscope[dask]'") from None
    import os

    environment = dict(os.environ)

    def restore() -> None:
        os.environ.clear()
        os.environ.update(environment)

    with contextlib.ExitStack() as stack:
        # distributed sets thread counts (OMP_NUM_THREADS=1 ...) in this
        # process's environment for its workers; they leave with the cluster.
        stack.callback(restore)
        if workers:
            cores = os.cpu_count() or 1
            per_worker = threads if threads else max(1, cores // workers)
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=workers, threads_per_worker=per_worker, processes=True, dashboard_address=":0"))
            client = stack.enter_context(distributed.Client(cluster))
        else:
            try:
                client = stack.enter_context(distributed.Client(address, timeout="10s"))
            except OSError as error:
                raise UsageError(f"--scheduler {address}: cannot reach the scheduler ({error})") from None
        if not quiet:
            print(f"{prefix}: Dask dashboard: {client.dashboard_link}", file=sys.stderr, flush=True)
        yield


# The commands. Each returns the written table or map and draws its plot.

def _as_percent(arguments: argparse.Namespace, image: Any, mask: Any) -> Any:
    import lithokit

    if arguments.percent:
        if mask is not None:
            raise UsageError("--mask with --percent: mark the ignored voxels 255 in the percent image instead")
        return image
    if isinstance(image, np.ndarray):
        return lithokit.porosity_image(image, arguments.phase, mask=mask)
    import dask.array

    if mask is None:
        return image.map_blocks(lithokit.porosity_image, arguments.phase, dtype=np.uint8)
    return dask.array.map_blocks(lambda labels, inside: lithokit.porosity_image(labels, arguments.phase, mask=inside),
                                 image, mask, dtype=np.uint8)


def _porosity_map(image: Any, half_size: int, step: int, threads: int, progress: Progress) -> Any:
    """The map, in slabs of planes when it is large enough for a progress bar:
    a slab holding its map planes and half_size planes beyond them gives the
    same windows as the whole image."""
    import lithokit

    if not (isinstance(image, np.ndarray) and image.ndim == 3 and progress.enabled and half_size >= 0 and step >= 1):
        return lithokit.porosity_map(image, half_size, step, threads=threads)
    planes = -(-image.shape[0] // step)
    # Each slab also reads 2 * half_size planes beyond its own: slabs at least
    # four times that thick keep the extra work within a quarter.
    slabs = min(SLAB_COUNT, planes // max(1, -(-8 * half_size // step)))
    if slabs < 2 or planes * int(np.prod([-(-n // step) for n in image.shape[1:]])) < SLAB_POINTS:
        return lithokit.porosity_map(image, half_size, step, threads=threads)
    progress.total = slabs
    bounds = np.linspace(0, planes, progress.total + 1).astype(int)
    values = None
    for first, last in zip(bounds[:-1], bounds[1:]):
        # The slab starts on a map plane, so that its own map points are the image's.
        low = max(first * step - half_size, 0) // step * step
        high = min((last - 1) * step + half_size + 1, image.shape[0])
        part = lithokit.porosity_map(image[low:high], half_size, step, threads=threads)
        if values is None:
            values = np.empty((planes,) + part.shape[1:], part.dtype)
        skip = first - low // step
        values[first:last] = part[skip:skip + last - first]
        progress.advance()
    return values


def _run_porosity(arguments: argparse.Namespace, progress: Progress) -> Any:
    image, mask = _load_inputs(arguments)
    percent = _as_percent(arguments, image, mask)
    values = _porosity_map(percent, arguments.half_size, arguments.step, arguments.threads, progress)
    _write_map(arguments.output, values)
    if arguments.plot:
        _plot_porosity(arguments, values)
    return f"{'x'.join(map(str, values.shape))} map"


def _run_s2(arguments: argparse.Namespace, progress: Progress) -> Any:
    import lithokit

    image, mask = _load_inputs(arguments)
    result = lithokit.two_point_probability(image, arguments.phase, arguments.max_distance, mask=mask,
                                            axis=arguments.axis, threads=arguments.threads)
    return _table(arguments, result, _plot_s2)


def _run_lineal_path(arguments: argparse.Namespace, progress: Progress) -> Any:
    import lithokit

    image, mask = _load_inputs(arguments)
    result = lithokit.lineal_path(image, arguments.phase, arguments.axis, arguments.max_distance, mask=mask,
                                  threads=arguments.threads)
    return _table(arguments, result, _plot_lineal_path)


def _run_chords(arguments: argparse.Namespace, progress: Progress) -> Any:
    import lithokit

    image, mask = _load_inputs(arguments)
    result = lithokit.chord_lengths(image, arguments.phase, arguments.axis, mask=mask, threads=arguments.threads)
    return _table(arguments, result, _plot_chords)


def _run_rev(arguments: argparse.Namespace, progress: Progress) -> Any:
    import lithokit

    image, mask = _load_inputs(arguments)
    percent = _as_percent(arguments, image, mask)
    result = lithokit.local_porosity(percent, arguments.half_sizes, count=arguments.count, seed=arguments.seed,
                                     threads=arguments.threads)
    written = _table(arguments, result, _plot_rev)
    if arguments.tolerance is None:
        return written
    half_size = result.representative_half_size(arguments.tolerance)
    if half_size is None:
        return f"{written}; the spread exceeds {arguments.tolerance:g} points at every half-size"
    return f"{written}; the spread stays within {arguments.tolerance:g} points from half-size {half_size} on"


def _run_curvatures(arguments: argparse.Namespace, progress: Progress) -> Any:
    import lithokit
    from ._io import load

    mesh = load(arguments.input)
    if not hasattr(mesh, "faces"):
        raise UsageError(f"{arguments.input}: an image; curvatures reads a mesh (.ply, .obj, .stl, .off)")
    result = lithokit.curvatures(mesh)
    return _table(arguments, result, _plot_curvatures)


def _table_columns(result: Any) -> Dict[str, np.ndarray]:
    """The columns written for a result: a histogram as (length, count), a
    result object as its one-dimensional fields."""
    if isinstance(result, np.ndarray):
        return {"length": np.arange(len(result)), "count": result}
    return _columns(result)


def _table(arguments: argparse.Namespace, result: Any, plot: Callable[[argparse.Namespace, Any], None]) -> str:
    columns = _table_columns(result)
    _write_table(arguments.output, columns)
    if arguments.plot:
        plot(arguments, result)
    return f"{len(next(iter(columns.values())))} rows"


_RUNNERS = {"porosity": _run_porosity, "s2": _run_s2, "lineal-path": _run_lineal_path, "chords": _run_chords,
            "rev": _run_rev, "curvatures": _run_curvatures}


# Plots.

@contextlib.contextmanager
def _figure(arguments: argparse.Namespace, columns: int = 1) -> Iterator[Any]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, columns, figsize=(5.5 * columns, 4.2), layout="constrained", squeeze=False)
    yield figure, axes[0]
    figure.suptitle(f"{arguments.command}: {arguments.input.name}")
    figure.savefig(arguments.plot, dpi=110)
    plt.close(figure)


def _plot_porosity(arguments: argparse.Namespace, values: Any) -> None:
    with _figure(arguments) as (figure, (axes,)):
        plane = np.asarray(values[values.shape[0] // 2] if values.ndim == 3 else values)
        shown = axes.imshow(plane, cmap="viridis", vmin=0, vmax=100, interpolation="nearest")
        bar = figure.colorbar(shown, ax=axes)
        bar.set_label("local porosity (% pore)")
        side = 2 * arguments.half_size + 1
        where = f"middle plane z = {values.shape[0] // 2}" if values.ndim == 3 else "map"
        axes.set_title(f"{where}, windows {side} voxels wide, step {arguments.step}")
        axes.set_xlabel(f"x (map points, {arguments.step} voxel{'s' if arguments.step > 1 else ''} apart)")
        axes.set_ylabel("y (map points)")


def _plot_s2(arguments: argparse.Namespace, result: Any) -> None:
    with _figure(arguments) as (figure, (axes,)):
        axes.plot(result.distance, result.probability, "o-", markersize=3)
        along = "radial" if arguments.axis is None else f"along axis {arguments.axis}"
        axes.set_xlabel("distance r (voxels)")
        axes.set_ylabel(f"S2(r) of phase {arguments.phase}")
        axes.set_title(f"two-point probability, {along}")
        axes.grid(alpha=0.3)


def _plot_lineal_path(arguments: argparse.Namespace, result: Any) -> None:
    with _figure(arguments) as (figure, (axes,)):
        axes.semilogy(result.distance, result.probability, "o-", markersize=3)
        axes.set_xlabel("segment length r (voxels)")
        axes.set_ylabel(f"L(r) of phase {arguments.phase}")
        axes.set_title(f"lineal path along axis {arguments.axis}")
        axes.grid(alpha=0.3)


def _plot_chords(arguments: argparse.Namespace, histogram: np.ndarray) -> None:
    with _figure(arguments) as (figure, (axes,)):
        axes.bar(np.arange(len(histogram)), histogram, width=1.0)
        axes.set_yscale("log")
        counted = np.flatnonzero(histogram)
        axes.set_xlim(0, (counted[-1] if len(counted) else len(histogram)) + 1)
        axes.set_xlabel("chord length (voxels)")
        axes.set_ylabel("chords")
        axes.set_title(f"chords of phase {arguments.phase} along axis {arguments.axis}")


def _plot_rev(arguments: argparse.Namespace, result: Any) -> None:
    sides = 2 * np.asarray(result.half_sizes) + 1
    with _figure(arguments, columns=2) as (figure, (spread, deviation)):
        spread.errorbar(sides, result.mean, yerr=result.std, fmt="o-", capsize=3)
        spread.set_xlabel("window side 2L+1 (voxels)")
        spread.set_ylabel("local porosity (% pore), mean ± std")
        spread.set_title(f"{arguments.count} windows per size")
        deviation.loglog(sides, result.std, "o-")
        deviation.set_xlabel("window side 2L+1 (voxels)")
        deviation.set_ylabel("standard deviation (% pore)")
        deviation.set_title("spread against window size")
        for axes in (spread, deviation):
            axes.grid(alpha=0.3, which="both")


def _plot_curvatures(arguments: argparse.Namespace, result: Any) -> None:
    with _figure(arguments, columns=2) as (figure, (mean, gaussian)):
        inside = ~np.asarray(result.boundary)
        for axes, values, label in [(mean, result.mean, "mean curvature H (1 / mesh unit)"),
                                    (gaussian, result.gaussian, "Gaussian curvature K (1 / mesh unit²)")]:
            axes.hist(np.asarray(values)[inside], bins=60)
            axes.set_xlabel(label)
            axes.set_ylabel("vertices")
        mean.set_title(f"{inside.sum()} interior vertices of {len(inside)}")


# The entry point.

def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _warning_printer(prefix: str) -> Callable[..., None]:
    """A replacement of warnings.showwarning that prints one line."""
    def show(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
        print(f"{prefix}: warning: {_one_line(message)}", file=sys.stderr)

    return show


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name; ``sys.argv[1:]`` by default.
    """
    parser = build_parser()
    arguments = parser.parse_args(argv)
    command = next(command for command in COMMANDS if command.name == arguments.command)
    prefix = f"{PROG} {command.name}"
    if arguments.output is None:
        arguments.output = _default_output(arguments, command.suffix)
    try:
        with warnings.catch_warnings():
            # The measurements' warnings concern the user's data; the libraries'
            # deprecations concern no one running the command.
            warnings.simplefilter("default")
            warnings.simplefilter("ignore", DeprecationWarning)
            warnings.simplefilter("ignore", PendingDeprecationWarning)
            warnings.showwarning = _warning_printer(prefix)
            _check_output(arguments.output, MAP_SUFFIXES if command.name == "porosity" else (".csv",), "--output")
            if arguments.plot is not None:
                _check_output(arguments.plot, (".png",), "--plot")
            progress = Progress(command.name, enabled=False if arguments.quiet else None)
            with _scheduler(getattr(arguments, "scheduler", None), getattr(arguments, "threads", 0), arguments.quiet,
                            prefix), \
                    progress:
                written = arguments.run(arguments, progress)
    except KeyboardInterrupt:
        print(f"{prefix}: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        print(f"{prefix}: error: not enough memory", file=sys.stderr)
        return 1
    except (UsageError, ValueError, TypeError, OSError, ImportError) as error:
        print(f"{prefix}: error: {_one_line(error)}", file=sys.stderr)
        return 1
    if not arguments.quiet and str(arguments.output) != "-":
        print(f"{prefix}: wrote {arguments.output} ({written})", file=sys.stderr)
    return 0
