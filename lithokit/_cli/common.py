"""What the commands share: the record a command module declares, the option
groups, reading images and masks, writing tables and maps, and the figure of a
plot."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib.util
import os
import pathlib
import sys
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import lithokit

from .._results import length_unit
from .atomic import replacing
from .progress import Progress

MAP_SUFFIXES = (".npy", ".tif", ".tiff", ".zarr")
PLOT_SUFFIXES = (".png", ".pdf", ".svg")
TABLE_BLOCK = 1 << 16


class UsageError(Exception):
    """Bad command-line input found after parsing (a file, a combination)."""


# What a command writes.

@dataclasses.dataclass(frozen=True)
class Output:
    """What a command writes, and the names ``--output`` takes for it.

    Attributes
    ----------
    suffixes : tuple of str
        The endings an output name may have; the first is the default's.
    help : str
        The help of ``--output``.
    shown : str
        The default of ``--output`` as the help shows it; ``{name}`` stands
        for the command's name.
    write : callable
        ``write(path, result)`` writes a result and returns what it wrote, for
        the closing line (``"12 rows"``).
    """

    suffixes: Tuple[str, ...]
    help: str
    shown: str
    write: Callable[[pathlib.Path, Any], str]


# Options.

def integers(text: str) -> List[int]:
    """Integers separated by commas or spaces, as an option type."""
    try:
        values = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected integers separated by commas, got {text!r}") from None
    if not values:
        raise argparse.ArgumentTypeError("expected at least one integer")
    return values


def phases(text: str) -> Any:
    """A label, or labels separated by commas counted as one phase, as an option type."""
    values = integers(text)
    return values[0] if len(values) == 1 else tuple(values)


def direction(text: str) -> Any:
    """An axis (one integer), or a lattice direction as components separated
    by commas (``1,1,0``), as an option type; the measurement checks the values."""
    try:
        values = integers(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected an axis or a direction such as 1,1,0, got {text!r}") from None
    return values[0] if len(values) == 1 and "," not in text else tuple(values)


def radial_or_direction(text: str) -> Optional[Any]:
    """radial, an axis or a lattice direction, as an option type."""
    if text == "radial":
        return None
    try:
        return direction(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected radial, 0, 1 or 2, got {text!r}; or a direction such as "
                                         f"1,1,0") from None


def along(axis: Any) -> str:
    """An axis or direction as a plot's title says it."""
    if axis is None:
        return "radial"
    if isinstance(axis, str):
        return "along every axis"
    return f"along axis {axis}" if isinstance(axis, int) else f"along direction ({', '.join(map(str, axis))})"


def voxel_sides(text: str) -> Tuple[float, ...]:
    """One voxel side, or one per axis separated by commas, as an option type."""
    try:
        values = tuple(float(part) for part in text.replace(",", " ").split())
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number or Z,Y,X numbers, got {text!r}") from None
    if not values or not all(0 < value < float("inf") for value in values):
        raise argparse.ArgumentTypeError(f"expected positive numbers, got {text!r}")
    return values


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 (all cores) or a positive count, got {value}")
    return value


def add(group: Any, *names: str, help: str, **options: Any) -> None:
    """Adds an option whose help ends with its default (``shown``, or the
    default itself)."""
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


def add_percent(group: Any) -> None:
    """Adds ``--percent``, which ``as_percent`` reads."""
    add(group, "--percent", action="store_true",
        help="the image is already in percent (0-100 pore percent, 255 ignored) instead of labels")


def input_options(parser: argparse.ArgumentParser, reads: str) -> None:
    """Adds the input group: an image with the options ``load_inputs`` reads,
    or a mesh."""
    group = parser.add_argument_group("input")
    if reads == "mesh":
        group.add_argument("input", metavar="MESH", type=pathlib.Path, help="triangle mesh: .ply, .obj, .stl or .off")
        return
    group.add_argument("input", metavar="IMAGE", type=pathlib.Path,
                       help="image file: TIFF stack (or a folder of TIFF slices), .npy, Zarr store, or a raw "
                            "file with --shape and --dtype")
    add(group, "--shape", type=integers, metavar="Z,Y,X", default=None, shown="none", help="shape of a raw image")
    add(group, "--dtype", default=None, shown="none", help="element type of a raw image, e.g. uint8, '>u2'")
    add(group, "--phase", type=phases, metavar="LABEL[,LABEL...]", default=1,
        help="label of the phase measured (the pores), or several labels counted as one")
    add(group, "--mask", type=pathlib.Path, metavar="FILE", default=None, shown="none, every voxel",
        help="mask image of the same shape: nonzero inside the sample, 0 outside")
    add(group, "--mask-shape", type=integers, metavar="Z,Y,X", default=None, shown="the image's shape",
        help="shape of a raw mask")
    add(group, "--mask-dtype", default=None, shown="--dtype when the image is raw too",
        help="element type of a raw mask, e.g. uint8")
    add(group, "--voxel-size", type=voxel_sides, metavar="S|Z,Y,X", default=None,
        shown="the one the file records (TIFF resolution, ImageJ spacing, Zarr attributes), else 1",
        help="the voxel's side in your length unit, or one per axis; distances given and written are in it")


def output_options(parser: argparse.ArgumentParser, command: Command) -> None:
    """Adds the output group: ``--output`` of the command's kind and ``--plot``."""
    group = parser.add_argument_group("output")
    add(group, "-o", "--output", type=pathlib.Path, metavar="PATH", default=None,
        shown=command.writes.shown.format(name=command.name), help=command.writes.help)
    add(group, "--plot", type=pathlib.Path, metavar="FILE", default=None, shown="none",
        help="also draw the result into this .png, .pdf or .svg file, the format by the suffix (needs matplotlib)")
    add(group, "--force", action="store_true", help="replace outputs that exist already")


def run_options(parser: argparse.ArgumentParser, threads: bool) -> None:
    """Adds the run group: ``--threads`` (when the measurement takes a count)
    and ``--quiet``."""
    group = parser.add_argument_group("run")
    if threads:
        add(group, "--threads", type=_threads, metavar="N", default=0, help="threads to compute on; 0: all cores")
    add(group, "--quiet", action="store_true", help="no progress bar and no summary line on standard error")
    add(group, "--verbose", action="store_true",
        help="also the libraries' log lines (tifffile, distributed) and the traceback of an error")


def dask_options(parser: argparse.ArgumentParser) -> None:
    """Adds ``--scheduler``."""
    group = parser.add_argument_group("dask")
    add(group, "--scheduler", metavar="ADDRESS|local:N", default=None, shown="none, in this process",
        help="run on the dask.distributed scheduler at ADDRESS, or on a local cluster of N worker "
             "processes, and print its dashboard link (needs the dask extra)")


# Reading.

def _load_image(arguments: argparse.Namespace, path: pathlib.Path, lazy: bool, shape: Optional[Sequence[int]],
                dtype: Optional[str]) -> Any:
    from .._io import load, readable_in_blocks

    # Files that can be are read block by block; others into memory, then
    # handed to the scheduler in chunks.
    chunked = lazy and readable_in_blocks(path)
    image = load(path, shape=None if shape is None else tuple(shape), dtype=dtype, dask=chunked)
    if hasattr(image, "faces"):
        raise UsageError(f"{path}: a mesh; the image commands read TIFF, .npy, Zarr and raw images")
    if lazy and not chunked:
        import dask.array

        image = dask.array.from_array(image, chunks="auto")
    return image


def _load_mask(arguments: argparse.Namespace, lazy: bool, image: Any) -> Any:
    from .._io import is_raw

    if arguments.mask is None:
        return None
    if is_raw(arguments.mask):
        # A raw mask has the image's shape; its type is the image's only when both are raw.
        shape = arguments.mask_shape if arguments.mask_shape is not None else image.shape
        dtype = arguments.mask_dtype
        if dtype is None and is_raw(arguments.input):
            dtype = arguments.dtype
        if dtype is None:
            raise UsageError(f"--mask {arguments.mask}: a raw file; give its element type with --mask-dtype")
        mask = _load_image(arguments, arguments.mask, lazy, shape, dtype)
    else:
        for option in ("mask_shape", "mask_dtype"):
            if getattr(arguments, option) is not None:
                raise UsageError(f"--{option.replace('_', '-')}: only for a raw mask; {arguments.mask} records its "
                                 "own")
        mask = _load_image(arguments, arguments.mask, lazy, None, None)
    if mask.dtype == bool:
        return mask
    if mask.dtype.kind not in "iu":
        raise UsageError(f"--mask {arguments.mask}: holds {mask.dtype} values; a mask holds integers or booleans, "
                         "nonzero inside the sample")
    return mask != 0


def check_inputs(arguments: argparse.Namespace, reads: str) -> List[pathlib.Path]:
    """The files a command reads (its input, and ``--mask``), each refused
    under the name the user gave it when it does not exist."""
    named = [("IMAGE" if reads == "image" else "MESH", arguments.input),
             ("--mask", getattr(arguments, "mask", None))]
    paths = []
    for option, path in named:
        if path is None:
            continue
        if not path.exists():
            raise UsageError(f"{option} {path}: no such file or folder")
        paths.append(path)
    return paths


def load_inputs(arguments: argparse.Namespace) -> Tuple[Any, Any]:
    """The image and the mask (None without --mask) of an image command, as
    Dask arrays when it runs on a scheduler."""
    from .._io import read_voxel_size

    lazy = arguments.scheduler is not None
    image = _load_image(arguments, arguments.input, lazy, arguments.shape, arguments.dtype)
    if arguments.voxel_size is None:
        arguments.voxel_size = read_voxel_size(arguments.input) or (1.0,)
    if len(arguments.voxel_size) == 1:
        arguments.voxel_size = arguments.voxel_size[0]
    return image, _load_mask(arguments, lazy, image)


def unit_note(arguments: argparse.Namespace) -> Optional[str]:
    """What the written distances are in, for the closing line, when not in
    voxels (a voxel size from the file or --voxel-size)."""
    sides = arguments.voxel_size if isinstance(arguments.voxel_size, tuple) else (arguments.voxel_size,)
    if all(side == 1.0 for side in sides):
        return None
    return f"distances in units of the voxel size {','.join(f'{side:g}' for side in sides)}"


def as_percent(arguments: argparse.Namespace, image: Any, mask: Any) -> Any:
    """The image in the percent convention of the porosity functions: the
    ``--percent`` image itself, or the labels through
    ``lithokit.porosity_image`` (block by block on Dask). Of an absent phase
    it does not warn: the command's measurement of the labels does, once and
    of the whole image, where a block without the phase is no news."""
    if arguments.percent:
        if mask is not None:
            raise UsageError("--mask with --percent: mark the ignored voxels 255 in the percent image instead")
        return image
    if isinstance(image, np.ndarray):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return lithokit.porosity_image(image, arguments.phase, mask=mask)
    import dask.array

    from .._blocks import matching_mask
    from .._porosity import _percent_block

    if mask is None:
        return image.map_blocks(_percent_block, None, arguments.phase, dtype=np.uint8)
    # Block by block, each label block with the mask block of the same voxels.
    return dask.array.map_blocks(_percent_block, image, matching_mask(mask, image), arguments.phase, dtype=np.uint8)


# Writing.

def default_output(arguments: argparse.Namespace, command: Command) -> pathlib.Path:
    """The input's name with ``.NAME`` and the output's default suffix, in the
    current folder."""
    name = arguments.input.name
    for known in (".tif", ".tiff", ".npy", ".zarr", ".raw", ".ply", ".obj", ".stl", ".off"):
        if name.lower().endswith(known):
            name = name[: -len(known)]
            break
    return pathlib.Path(f"{name}.{command.name}{command.writes.suffixes[0]}")


def check_output(path: pathlib.Path, allowed: Sequence[str], option: str, *, inputs: Sequence[pathlib.Path] = (),
                 force: bool = False) -> None:
    """Refuses, before anything is computed, an output name of the wrong kind,
    in a missing folder, of a format whose writer is not installed, that is
    one of the `inputs` (or a folder holding one), or that exists without
    `force`."""
    if str(path) == "-" and ".csv" in allowed:
        return
    if path.suffix.lower() not in allowed:
        raise UsageError(f"{option} {path}: expected a name ending in {', '.join(allowed)}")
    if not path.parent.is_dir():
        raise UsageError(f"{option} {path}: the folder {path.parent} does not exist")
    for given in inputs:
        if _same_or_inside(given, path):
            raise UsageError(f"{option} {path}: {'is' if _same_or_inside(path, given) else 'holds'} the input "
                             f"{given}; write the result elsewhere")
    if not force and (path.exists() or path.is_symlink()):
        raise UsageError(f"{option} {path}: exists; give --force to replace it")
    if path.suffix.lower() == ".npy":
        # Only maps are written as .npy, with their metadata beside them.
        check_output(metadata_path(path), (".json",), f"{option} {path}: its metadata file", inputs=inputs,
                     force=force)
    if path.suffix.lower() in (".tif", ".tiff"):
        _require("tifffile", "io", f"{option} {path} (TIFF)")
    if path.suffix.lower() == ".zarr":
        _require("zarr", "io", f"{option} {path} (Zarr)")
    if path.suffix.lower() in PLOT_SUFFIXES:
        _require("matplotlib", "demo", f"{option} {path}")


def _same_or_inside(inner: pathlib.Path, outer: pathlib.Path) -> bool:
    """Whether `inner` is `outer` (by any name) or lies inside the folder `outer`."""
    if not outer.exists():
        return False
    outer = outer.resolve()
    if inner.exists() and os.path.samefile(inner, outer):
        return True
    return any(candidate == outer for candidate in [inner.resolve(), *inner.resolve().parents])


def _require(module: str, extra: str, what: str) -> None:
    if importlib.util.find_spec(module) is None:
        raise UsageError(f"{what} needs {module}, which is not installed: pip install 'lithoscope[{extra}]'")


def table_columns(result: Any) -> Dict[str, np.ndarray]:
    """The columns written for a result: its own table when it has one, a
    histogram as (length, count), another result object as its
    one-dimensional arrays of the common length, in field order."""
    if hasattr(result, "table"):
        return result.table()
    if isinstance(result, np.ndarray):
        return {"length": np.arange(len(result)), "count": result}
    arrays = {field.name: np.asarray(getattr(result, field.name)) for field in dataclasses.fields(result)}
    arrays = {name: array for name, array in arrays.items() if array.ndim == 1}
    lengths = [len(array) for array in arrays.values()]
    rows = max(set(lengths), key=lengths.count)
    return {name: array for name, array in arrays.items() if len(array) == rows}


def _format(array: np.ndarray) -> List[str]:
    if array.dtype == bool:
        return ["1" if value else "0" for value in array]
    if array.dtype.kind in "iuU":
        return [str(value) for value in array.tolist()]
    # The shortest text that reads back as the same number.
    return [repr(value) for value in array.astype(np.float64).tolist()]


def write_table(path: pathlib.Path, columns: Dict[str, np.ndarray], units: Optional[Dict[str, str]] = None) -> None:
    """Writes columns as CSV to ``path``, or to standard output for ``-``; a
    column named in `units` is headed ``name [unit]``."""
    rows = len(next(iter(columns.values())))
    units = units or {}
    header = [f"{name} [{units[name]}]" if name in units else name for name in columns]
    with contextlib.ExitStack() as stack:
        file = sys.stdout if str(path) == "-" else stack.enter_context(open(stack.enter_context(replacing(path)), "w"))
        file.write(",".join(header) + "\n")
        # A block of rows at a time: the text of a large mesh's table never
        # sits in memory whole.
        for start in range(0, rows, TABLE_BLOCK):
            texts = [_format(array[start:start + TABLE_BLOCK]) for array in columns.values()]
            file.write("".join(",".join(row) + "\n" for row in zip(*texts)))
        file.flush()


# Columns that hold lengths in the result's voxel_size units, and those that
# stay in voxels whatever the voxel size.
LENGTH_COLUMNS = ("distance", "length", "position", "lower", "upper")
VOXEL_COLUMNS = ("half_sizes",)


def column_units(result: Any, names: Sequence[str]) -> Dict[str, str]:
    """The unit of each length column of a result's table, for its header:
    the result's own ``units()`` when it has one, else voxels, or the voxel
    size's unit when the result was measured with one."""
    if hasattr(result, "units"):
        return result.units()
    voxel_size = getattr(result, "voxel_size", None)
    length = None if voxel_size is None else length_unit(np.atleast_1d(voxel_size).tolist())
    units = {name: "voxels" for name in names if name in VOXEL_COLUMNS}
    if length is not None:
        units.update({name: length for name in names if name in LENGTH_COLUMNS})
    return units


def _write_result_table(path: pathlib.Path, result: Any) -> str:
    columns = table_columns(result)
    write_table(path, columns, column_units(result, list(columns)))
    return f"{len(next(iter(columns.values())))} rows"


def metadata_path(path: pathlib.Path) -> pathlib.Path:
    """Where the metadata of a map written as ``.npy`` go: a JSON file of the
    same name beside it (``map.npy``, ``map.json``)."""
    return path.with_suffix(".json")


def write_map(path: pathlib.Path, values: Any, metadata: Optional[Dict[str, Any]] = None) -> str:
    """Writes a map (an ndarray or a Dask array) as ``.npy``, TIFF or Zarr,
    with its metadata (``values.metadata`` unless given) as Zarr attributes,
    TIFF ImageJ tags and description, or a JSON file beside a ``.npy`` file;
    each file under a temporary name until all are complete. Returns what it
    wrote, for the closing line."""
    suffix = path.suffix.lower()
    lazy = not isinstance(values, np.ndarray)
    if metadata is None:
        metadata = getattr(values, "metadata", None)
    if lazy and suffix != ".zarr":
        values = values.compute()
    with contextlib.ExitStack() as stack:
        if suffix == ".npy" and metadata:
            import json

            with open(stack.enter_context(replacing(metadata_path(path))), "w") as file:
                json.dump(metadata, file, indent=1)
                file.write("\n")
        temporary = stack.enter_context(replacing(path))
        if suffix == ".zarr":
            if lazy:
                values.to_zarr(str(temporary), overwrite=True)
            else:
                import zarr

                zarr.save_array(str(temporary), np.asarray(values))
            if metadata:
                import zarr

                zarr.open(str(temporary), mode="r+").attrs.update(metadata)
        elif suffix == ".npy":
            np.save(temporary, np.asarray(values))
        else:
            import tifffile

            # One page per plane, whatever the last axis's length.
            values = np.asarray(values)
            tifffile.imwrite(str(temporary), values, photometric="minisblack", **_tiff_tags(metadata, values.dtype))
    written = f"{'x'.join(map(str, values.shape))} map"
    return f"{written}, metadata in {metadata_path(path)}" if suffix == ".npy" and metadata else written


def _tiff_tags(metadata: Optional[Dict[str, Any]], dtype: np.dtype) -> Dict[str, Any]:
    """tifffile.imwrite's keywords that record a map's spacing (as resolution,
    and as ImageJ spacing or OME physical sizes, which lithokit.read_voxel_size
    reads back) and its metadata (as JSON in the ImageJ Info or the OME
    description). ImageJ takes no float64 values: such maps are OME-TIFF."""
    if not metadata:
        return {}
    import json

    spacing = metadata["spacing"]
    axes = "ZYX" if len(spacing) == 3 else "YX"
    tags: Dict[str, Any] = {"resolution": (1.0 / spacing[-1], 1.0 / spacing[-2])}
    if dtype == np.float64:
        sizes = {f"PhysicalSize{axis}": side for axis, side in zip(axes, spacing)}
        return {**tags, "ome": True, "metadata": {"axes": axes, **sizes, "Description": json.dumps(metadata)}}
    return {**tags, "imagej": True, "metadata": {"spacing": spacing[0], "axes": axes, "Info": json.dumps(metadata)}}


TABLE = Output((".csv",), "where to write the table, a .csv file or - for standard output",
               "the input's name with .{name}.csv, in the current folder", _write_result_table)
MAP = Output(MAP_SUFFIXES, "where to write the map: .npy (with its metadata in a .json file beside it), .tif, "
             ".tiff or .zarr", "the input's name with .{name}.npy, in the current folder", write_map)


# What a command is.

@dataclasses.dataclass(frozen=True)
class Command:
    """One command of the command line, as its module declares it in ``COMMAND``.

    Attributes
    ----------
    name : str
        The command's name; the default output is the input's name with
        ``.NAME`` and the output's first suffix.
    help : str
        One line: what the command measures.
    run : callable
        ``run(arguments, progress)`` reads the input, measures and returns the
        result.
    plot : callable
        ``plot(arguments, result)`` draws the result into ``arguments.plot``,
        in a ``figure``.
    add_options : callable
        ``add_options(group)`` adds the command's own options (with ``add``)
        to its group, "NAME options".
    reads : {"image", "mesh"}
        An image command also takes the image options, ``--threads`` and
        ``--scheduler``; a mesh command only its input.
    writes : Output
        ``TABLE`` or ``MAP``.
    note : callable, optional
        ``note(arguments, result)``: more for the closing line, or None.
    """

    name: str
    help: str
    run: Callable[[argparse.Namespace, Progress], Any]
    plot: Callable[[argparse.Namespace, Any], None]
    add_options: Callable[[Any], None] = lambda group: None
    reads: str = "image"
    writes: Output = TABLE
    note: Optional[Callable[[argparse.Namespace, Any], Optional[str]]] = None


# Plots.

@contextlib.contextmanager
def figure(arguments: argparse.Namespace, columns: int = 1) -> Iterator[Any]:
    """A figure of ``columns`` axes side by side, titled with the command and
    its input, saved into ``arguments.plot`` at the end of the block."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown, axes = plt.subplots(1, columns, figsize=(5.5 * columns, 4.2), layout="constrained", squeeze=False)
    yield shown, axes[0]
    shown.suptitle(f"{arguments.command}: {arguments.input.name}")
    try:
        with replacing(arguments.plot) as temporary:
            shown.savefig(temporary, dpi=110, format=arguments.plot.suffix[1:].lower())
    finally:
        plt.close(shown)
