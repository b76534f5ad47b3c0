"""The lithokit command line: its plumbing (outputs, messages, help, progress)
and the commands end to end on files written here."""

import argparse
import contextlib
import csv
import dataclasses
import errno
import fcntl
import html
import importlib
import importlib.util
import io
import json
import os
import pathlib
import pkgutil
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import warnings

import numpy as np
import pytest

import lithokit
from lithokit import _cli
from lithokit._cli import atomic, common
from lithokit._cli import curvatures as curvatures_command
from lithokit._cli import porosity as porosity_command
from lithokit._cli import registry
from lithokit._cli.progress import Progress

tifffile = pytest.importorskip("tifffile")


def run(*arguments, cwd):
    """The command line as a user runs it: a new process, outside the checkout."""
    return subprocess.run([sys.executable, "-m", "lithokit", *map(str, arguments)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def read_csv(path):
    with open(path, newline="") as file:
        rows = list(csv.reader(file))
    return rows[0], rows[1:]


def reference_porosity_map(image, half_size, step=1):
    """Windows clipped to the image, values above 100 counted as 100, 255
    ignored; float32 sum over float32 count, as porosityFieldBinary divides."""
    valid = image != 255
    values = np.where(valid, np.minimum(image, 100), 0).astype(np.int64)
    totals = []
    for array in (values, valid.astype(np.int64)):
        table = np.zeros(tuple(n + 1 for n in image.shape), np.int64)
        table[1:, 1:, 1:] = array.cumsum(0).cumsum(1).cumsum(2)
        totals.append(table)
    bounds = []
    for n in image.shape:
        points = np.arange(0, n, step)
        bounds.append((np.maximum(points - half_size, 0), np.minimum(points + half_size + 1, n)))
    (z0, z1), (y0, y1), (x0, x1) = bounds
    sums = []
    for table in totals:
        box = 0
        for sign, z, y, x in [(1, z1, y1, x1), (-1, z0, y1, x1), (-1, z1, y0, x1), (-1, z1, y1, x0),
                              (1, z0, y0, x1), (1, z0, y1, x0), (1, z1, y0, x0), (-1, z0, y0, x0)]:
            box = box + sign * table[np.ix_(z, y, x)]
        sums.append(box)
    with np.errstate(invalid="ignore"):  # windows with no voxel read: NaN
        return sums[0].astype(np.float32) / sums[1].astype(np.float32)


def reference_porosity_image(labels, pore=1, *, mask=None):
    image = np.where(labels == pore, 100, 0).astype(np.uint8)
    if mask is not None:
        image[~mask] = 255
    return image


@dataclasses.dataclass(frozen=True)
class Table:
    distance: np.ndarray
    probability: np.ndarray
    pairs: np.ndarray
    inside: np.ndarray
    total: int

    def plot(self, ax):
        ax.plot(self.distance, self.probability)
        return ax


@pytest.fixture
def stand_ins(monkeypatch):
    """The porosity functions as their definitions, and a two-point function
    that returns awkward numbers, refuses float images in two lines and warns
    on an absent phase; `calls` records what they were given."""
    calls = []

    def two_point_probability(image, phase=1, max_distance=10.0, *, mask=None, axis=None, voxel_size=1.0, threads=0,
                              periodic=False, second_phase=None):
        calls.append(dict(image=image, phase=phase, max_distance=max_distance, mask=mask, axis=axis,
                          threads=threads, periodic=periodic, second_phase=second_phase))
        if image.dtype.kind == "f":
            raise ValueError(f"image: expected integer or bool labels, got {image.dtype}\n"
                             "  (segment the scan first)")
        if not np.any(image == phase):
            warnings.warn(f"phase: {phase} does not occur in the image\nso S2 is 0")
        return Table(distance=np.array([0.0, 1.0, 2 ** 0.5]), probability=np.array([0.1 + 0.2, 1e-300, np.nan]),
                     pairs=np.array([2 ** 53 + 1, 7, 0]), inside=np.array([True, False, True]), total=3)

    monkeypatch.setattr(lithokit, "two_point_probability", two_point_probability, raising=False)
    monkeypatch.setattr(lithokit, "porosity_map",
                        lambda image, half_size, step=1, *, percent=False, threads=0:
                        reference_porosity_map(image, half_size, step),
                        raising=False)
    monkeypatch.setattr(lithokit, "porosity_image", reference_porosity_image, raising=False)
    return calls


@pytest.fixture
def labels():
    return (np.random.default_rng(3).random((12, 13, 14)) < 0.4).astype(np.uint8)


# Plumbing, on stand-ins of the measurements.

def test_table_reads_back_to_the_bit(tmp_path, labels, stand_ins):
    tifffile.imwrite(str(tmp_path / "scan.tif"), labels)
    assert _cli.main(["s2", str(tmp_path / "scan.tif"), "-o", str(tmp_path / "s2.csv"), "--quiet"]) == 0
    header, rows = read_csv(tmp_path / "s2.csv")
    # One-dimensional fields of the result's length, in order; scalars are not columns.
    assert header == ["distance", "probability", "pairs", "inside"]
    columns = list(zip(*rows))
    assert [float(text) for text in columns[0]] == [0.0, 1.0, 2 ** 0.5]
    assert float(columns[1][0]) == 0.1 + 0.2 and float(columns[1][1]) == 1e-300 and columns[1][2] == "nan"
    assert [int(text) for text in columns[2]] == [2 ** 53 + 1, 7, 0]
    assert columns[3] == ("1", "0", "1")


def test_tables_longer_than_a_block_are_whole(tmp_path, monkeypatch):
    monkeypatch.setattr(common, "TABLE_BLOCK", 4)
    columns = {"length": np.arange(11), "count": np.arange(11) ** 2 * 0.5}
    common.write_table(tmp_path / "t.csv", columns)
    header, rows = read_csv(tmp_path / "t.csv")
    assert header == ["length", "count"] and rows == [[str(n), repr(n * n * 0.5)] for n in range(11)]


def test_options_reach_the_function(tmp_path, labels, stand_ins):
    np.save(tmp_path / "scan.npy", labels)
    np.save(tmp_path / "mask.npy", (labels * 0 + 255).astype(np.uint8))
    status = _cli.main(["s2", str(tmp_path / "scan.npy"), "--phase", "0", "--max-distance", "4.5", "--axis", "2",
                        "--threads", "3", "--mask", str(tmp_path / "mask.npy"), "-o", "-", "--quiet"])
    assert status == 0
    call, = stand_ins
    assert (call["phase"], call["max_distance"], call["axis"], call["threads"]) == (0, 4.5, 2, 3)
    assert (call["periodic"], call["second_phase"]) == (False, None)
    # A mask of 0/255 becomes True inside.
    assert call["mask"].dtype == bool and call["mask"].all()


def test_default_output_is_named_after_the_input(tmp_path, labels, stand_ins, monkeypatch):
    tifffile.imwrite(str(tmp_path / "core 7.tiff"), labels)
    monkeypatch.chdir(tmp_path)
    assert _cli.main(["s2", "core 7.tiff", "--quiet"]) == 0
    assert (tmp_path / "core 7.s2.csv").exists()
    assert _cli.main(["porosity", "core 7.tiff", "--quiet", "--half-size", "1"]) == 0
    assert np.load(tmp_path / "core 7.porosity.npy").shape == labels.shape


def test_table_to_standard_output(tmp_path, labels, stand_ins, capsys):
    np.save(tmp_path / "scan.npy", labels)
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "-o", "-"]) == 0
    captured = capsys.readouterr()
    assert captured.out.splitlines()[0] == "distance,probability,pairs,inside"
    assert captured.err == ""


@pytest.mark.parametrize("suffix", [".npy", ".tif", ".zarr"])
def test_maps_in_every_format(tmp_path, labels, stand_ins, suffix):
    if suffix == ".zarr":
        pytest.importorskip("zarr")
    np.save(tmp_path / "scan.npy", labels)
    mask = np.ones(labels.shape, bool)
    mask[:, :3] = False
    np.save(tmp_path / "mask.npy", mask)
    output = tmp_path / f"map{suffix}"
    assert _cli.main(["porosity", str(tmp_path / "scan.npy"), "--half-size", "2", "--step", "3", "--mask",
                      str(tmp_path / "mask.npy"), "-o", str(output), "--quiet"]) == 0
    expected = reference_porosity_map(reference_porosity_image(labels, mask=mask), 2, 3)
    written = lithokit.load(output)
    assert written.dtype == np.float32
    np.testing.assert_array_equal(written, expected)


@pytest.mark.parametrize("half_size, step, slabs", [(0, 1, 32), (1, 1, 7), (2, 1, 3), (1, 2, 7), (1, 3, 6),
                                                    (2, 5, 3), (3, 2, 2), (30, 2, None)])
def test_porosity_in_slabs_is_the_one_call(monkeypatch, half_size, step, slabs):
    """With a progress bar the map is computed in slabs of planes with their
    halo, each at least four halos thick: the same windows, so the same bits."""
    monkeypatch.setattr(porosity_command, "SLAB_POINTS", 1)
    image = np.random.default_rng(1).integers(0, 120, (57, 9, 11)).astype(np.uint8)
    image[image == 77] = 255
    progress = Progress("porosity", enabled=True, stream=io.StringIO())
    with progress:
        result = porosity_command._porosity_map(image, half_size, step, 0, progress)
    assert progress.total == slabs and progress.done == (slabs or 0)
    np.testing.assert_array_equal(result, lithokit.porosity_map(image, half_size, step, percent=True))


@pytest.mark.parametrize("arguments, message", [
    (["s2", "{dir}/float.npy"], r"^lithokit s2: error: image: expected integer or bool labels, got float32 "
                                r"\(segment the scan first\)$"),
    (["s2", "{dir}/absent.tif"], r"^lithokit s2: error: IMAGE .*/absent.tif: no such file or folder$"),
    (["s2", "{dir}/scan.npy", "--mask", "{dir}/absent.tif"],
     r"^lithokit s2: error: --mask .*/absent.tif: no such file or folder$"),
    (["s2", "{dir}/absent.raw", "--shape", "2,2,2", "--dtype", "u1", "--mask", "{dir}/absent.npy"],
     r"^lithokit s2: error: IMAGE .*/absent.raw: no such file or folder$"),
    (["s2", "{dir}/scan.raw"], r"^lithokit s2: error: shape and dtype: .* needs both shape and dtype$"),
    (["s2", "{dir}/scan.raw", "--shape", "12,13,13", "--dtype", "uint8"],
     r"^lithokit s2: error: shape, dtype: the raw file .* holds 2184 bytes, but \(12, 13, 13\) of uint8 is "
     r"2028 bytes$"),
    (["s2", "{dir}/scan.npy", "--mask", "{dir}/float.npy"],
     r"^lithokit s2: error: --mask .*float.npy: holds float32 values; a mask holds integers or booleans"),
    (["s2", "{dir}/scan.npy", "-o", "{dir}/s2.txt"], r"^lithokit s2: error: --output .*s2.txt: expected a name "
                                                     r"ending in \.csv$"),
    (["s2", "{dir}/scan.npy", "-o", "{dir}/absent/s2.csv"], r"^lithokit s2: error: --output .*: the folder .*absent "
                                                            r"does not exist$"),
    (["porosity", "{dir}/scan.npy", "-o", "{dir}/map.csv"], r"^lithokit porosity: error: --output .*map.csv: "
                                                            r"expected a name ending in \.npy, \.tif, \.tiff, \.zarr$"),
    (["s2", "{dir}/scan.npy", "--plot", "{dir}/s2.jpg"], r"^lithokit s2: error: --plot .*s2.jpg: expected a name "
                                                         r"ending in \.png, \.pdf, \.svg$"),
    (["s2", "{dir}/scan.npy", "--scheduler", "local:x"], r"^lithokit s2: error: --scheduler local:x: expected "
                                                         r"local:N with N worker processes, N >= 1$"),
    (["s2", "{dir}/mesh.off"], r"^lithokit s2: error: .*mesh.off: a mesh; the image commands read TIFF, \.npy, "
                               r"Zarr and raw images$"),
    (["curvatures", "{dir}/scan.npy"], r"^lithokit curvatures: error: .*scan.npy: an image; curvatures reads a "
                                       r"mesh"),
    (["porosity", "{dir}/scan.npy", "--percent", "--mask", "{dir}/scan.npy"],
     r"^lithokit porosity: error: --mask with --percent: mark the ignored voxels 255"),
    (["porosity", "{dir}/scan.npy", "-o", "{dir}/scan.npy", "--force"],
     r"^lithokit porosity: error: --output .*/scan.npy: is the input .*/scan.npy; write the result elsewhere$"),
    (["porosity", "{dir}/scan.npy", "--mask", "{dir}/float.npy", "-o", "{dir}/float.npy", "--force"],
     r"^lithokit porosity: error: --output .*/float.npy: is the input .*/float.npy; write the result elsewhere$"),
    (["porosity", "{dir}/study.zarr/labels", "-o", "{dir}/study.zarr", "--force"],
     r"^lithokit porosity: error: --output .*/study.zarr: holds the input .*/study.zarr/labels; write the result "
     r"elsewhere$"),
    (["porosity", "{dir}/scan.npy", "-o", "{dir}/float.npy"],
     r"^lithokit porosity: error: --output .*/float.npy: exists; give --force to replace it$"),
    (["s2", "{dir}/scan.npy", "--mask", "{dir}/scan.raw"],
     r"^lithokit s2: error: --mask .*/scan.raw: a raw file; give its element type with --mask-dtype$"),
    (["s2", "{dir}/scan.npy", "--mask", "{dir}/scan.npy", "--mask-shape", "12,13,14"],
     r"^lithokit s2: error: --mask-shape: only for a raw mask; .*/scan.npy records its own$"),
    (["s2", "{dir}/scan.raw", "--shape", "12,13,14", "--dtype", "u1", "--mask", "{dir}/scan.raw",
      "--mask-shape", "12,13,13"],
     r"^lithokit s2: error: shape, dtype: the raw file .*/scan.raw' holds 2184 bytes, but \(12, 13, 13\) of uint8 "
     r"is 2028 bytes$"),
    (["s2", "{dir}/empty.tif"], r"^lithokit s2: error: path: '.*/empty.tif' is not a readable TIFF file \(not a TIFF "
                                r"file.*\)$"),
    (["s2", "{dir}/cut.tif"], r"^lithokit s2: error: path: '.*/cut.tif' is a damaged TIFF file, cut short or corrupt "
                              r"\(invalid page offset 2440\)$"),
    (["curvatures", "{dir}/zero.obj"], r"^lithokit curvatures: error: path: '.*/zero.obj' line 4: the face corner 0 "
                                       r"names no vertex"),
    (["s2", "{dir}/boom.npy"], r"^lithokit s2: error: RuntimeError: the kernel broke \(--verbose shows where\)$"),
])
def test_bad_input_gives_one_line_and_status_1(tmp_path, labels, stand_ins, capsys, monkeypatch, arguments,
                                               message):
    np.save(tmp_path / "scan.npy", labels)
    np.save(tmp_path / "float.npy", labels.astype(np.float32))
    labels.tofile(tmp_path / "scan.raw")
    (tmp_path / "mesh.off").write_text("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")
    (tmp_path / "empty.tif").write_bytes(b"")
    tifffile.imwrite(str(tmp_path / "whole.tif"), labels)
    (tmp_path / "cut.tif").write_bytes((tmp_path / "whole.tif").read_bytes()[:1500])
    (tmp_path / "zero.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n")
    if importlib.util.find_spec("zarr"):
        import zarr

        zarr.save_group(str(tmp_path / "study.zarr"), labels=labels)
    np.save(tmp_path / "boom.npy", labels + 7)
    measure = lithokit.two_point_probability

    def broken(image, *arguments, **options):
        # A library's own exception, of a kind no reader or check raises.
        if np.asarray(image).max() >= 7:
            raise RuntimeError("the kernel\nbroke")
        return measure(image, *arguments, **options)

    monkeypatch.setattr(lithokit, "two_point_probability", broken)
    # Default outputs land in the current folder.
    monkeypatch.chdir(tmp_path)
    if "study.zarr" in str(arguments) and not importlib.util.find_spec("zarr"):
        pytest.skip("zarr is not installed")
    status = _cli.main([argument.format(dir=tmp_path) for argument in arguments] + ["--quiet"])
    captured = capsys.readouterr()
    assert status == 1
    assert len(captured.err.splitlines()) == 1, captured.err
    assert captured.err.endswith("\n")
    assert re.match(message, captured.err.rstrip("\n")), captured.err
    assert not list(tmp_path.glob("*.csv")) and not list(tmp_path.glob("*.png"))


@pytest.mark.parametrize("command", registry.COMMANDS, ids=lambda command: command.name)
def test_a_missing_file_is_named_by_its_option_in_every_command(tmp_path, labels, capsys, command):
    """The input as IMAGE or MESH, the mask as --mask: the names the help
    gives them, before any output is checked or written."""
    np.save(tmp_path / "scan.npy", labels)
    asked = [(command.reads.upper(), [str(tmp_path / "absent.npy")])]
    if command.reads == "image":
        asked.append(("--mask", [str(tmp_path / "scan.npy"), "--mask", str(tmp_path / "absent.npy")]))
    for option, arguments in asked:
        status = _cli.main([command.name, *arguments, "-o", str(tmp_path / "scan.npy"), "--quiet"])
        assert status == 1
        err = capsys.readouterr().err
        assert err == f"lithokit {command.name}: error: {option} {tmp_path / 'absent.npy'}: no such file or folder\n"


@pytest.mark.parametrize("arguments, message", [
    (["s2", "scan.npy", "--threads", "-2"], r"^lithokit s2: error: argument --threads: expected 0 \(all cores\) or "
                                            r"a positive count, got -2 \(see lithokit s2 --help\)$"),
    (["s2", "scan.npy", "--axis", "x"], r"^lithokit s2: error: argument --axis: expected radial, 0, 1 or 2, got 'x'"),
    (["chords", "scan.npy", "--axis", "1,y"], r"^lithokit chords: error: argument --axis: expected an axis or a "
                                              r"direction such as 1,1,0, got '1,y'"),
    (["rev", "scan.npy", "--half-sizes", "2,a"], r"^lithokit rev: error: argument --half-sizes: expected integers"),
    (["volume", "scan.npy"], r"^lithokit: error: argument COMMAND: invalid choice: 'volume'"),
    (["s2", "scan.npy", "--half-size", "3"], r"^lithokit s2: error: unrecognized arguments: --half-size 3 "
                                             r"\(see lithokit s2 --help\)$"),
    ([], r"^lithokit: error: the following arguments are required: COMMAND"),
])
def test_usage_errors_give_one_line_and_status_2(capsys, arguments, message):
    with pytest.raises(SystemExit) as stop:
        _cli.main(arguments)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and re.match(message, err), err


def test_warnings_are_one_line(tmp_path, labels, stand_ins, capsys):
    np.save(tmp_path / "scan.npy", labels)
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "--phase", "9", "-o", str(tmp_path / "s2.csv")]) == 0
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "lithokit s2: warning: phase: 9 does not occur in the image so S2 is 0"
    assert lines[1] == f"lithokit s2: wrote {tmp_path / 's2.csv'} (3 rows)"


@pytest.mark.parametrize("command", [["porosity", "--half-size", "1"], ["rev", "--half-sizes", "1,2", "--count", "20"]],
                         ids=["porosity", "rev"])
@pytest.mark.parametrize("phase, masked, warning", [
    ("9", False, "phase 9 does not occur in image; every phase count is 0"),
    ("9,7", True, "phase {9, 7} does not occur in image inside mask; every phase count is 0"),
    ("1", True, None),
])
def test_labels_in_memory_warn_of_an_absent_phase_once(tmp_path, labels, capsys, command, phase, masked, warning):
    """In the wording of every in-memory measurement, not also in the
    percent conversion's."""
    np.save(tmp_path / "scan.npy", labels)
    np.save(tmp_path / "mask.npy", np.arange(labels.size).reshape(labels.shape) % 3 != 0)
    name, *options = command
    arguments = [name, str(tmp_path / "scan.npy"), *options, "--phase", phase, "-o", str(tmp_path / "out.npy"),
                 *(["--mask", str(tmp_path / "mask.npy")] if masked else [])]
    if name == "rev":
        arguments[arguments.index(str(tmp_path / "out.npy"))] = str(tmp_path / "out.csv")
    assert _cli.main(arguments) == 0
    warned = [line for line in capsys.readouterr().err.splitlines() if ": warning: " in line]
    assert warned == ([] if warning is None else [f"lithokit {name}: warning: {warning}"])


def test_missing_distributed_is_named(tmp_path, labels, stand_ins, capsys, monkeypatch):
    np.save(tmp_path / "scan.npy", labels)
    monkeypatch.setitem(sys.modules, "distributed", None)
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "--scheduler", "local:2", "-o", "-"]) == 1
    assert capsys.readouterr().err == ("lithokit s2: error: --scheduler needs dask.distributed, which is not "
                                       "installed: pip install 'lithoscope[dask]'\n")


def test_scheduler_gets_the_image_in_chunks_and_shows_its_dashboard(tmp_path, labels, stand_ins, capsys):
    pytest.importorskip("distributed")
    dask_array = pytest.importorskip("dask.array")
    np.save(tmp_path / "scan.npy", labels)
    np.save(tmp_path / "mask.npy", labels == 0)
    environment = dict(os.environ)
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "--mask", str(tmp_path / "mask.npy"), "--scheduler",
                      "local:1", "-o", str(tmp_path / "s2.csv")]) == 0
    # The cluster's settings for its workers (OMP_NUM_THREADS=1, ...) leave with it.
    assert dict(os.environ) == environment
    call, = stand_ins
    assert isinstance(call["image"], dask_array.Array) and isinstance(call["mask"], dask_array.Array)
    np.testing.assert_array_equal(call["image"].compute(), labels)
    lines = capsys.readouterr().err.splitlines()
    assert re.match(r"^lithokit s2: Dask dashboard: http://\S+$", lines[0]), lines
    assert lines[-1].startswith("lithokit s2: wrote ")


@pytest.mark.parametrize("verbose", [False, True])
def test_the_schedulers_own_warnings_show_only_with_verbose(tmp_path, labels, stand_ins, capsys, monkeypatch,
                                                            verbose):
    distributed = pytest.importorskip("distributed")
    started = distributed.LocalCluster

    def cluster(*arguments, **options):
        # As distributed warns of scratch folders that are slow to create.
        warnings.warn_explicit("Creating scratch directories is taking a surprisingly long time.", UserWarning,
                               "core.py", 1, module="distributed.core")
        return started(*arguments, **options)

    monkeypatch.setattr(distributed, "LocalCluster", cluster)
    np.save(tmp_path / "scan.npy", labels)
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "--scheduler", "local:1", "-o", str(tmp_path / "s2.csv")]
                     + ["--verbose"] * verbose) == 0
    assert ("surprisingly long time" in capsys.readouterr().err) == verbose


def test_interrupt_ends_with_status_130(tmp_path, labels, capsys, monkeypatch):
    def interrupted(*arguments, **options):
        raise KeyboardInterrupt

    monkeypatch.setattr(lithokit, "two_point_probability", interrupted, raising=False)
    np.save(tmp_path / "scan.npy", labels)
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "s2.csv")]) == 130
    assert capsys.readouterr().err == "lithokit s2: interrupted\n"
    assert not (tmp_path / "s2.csv").exists()


def interrupt_midway(target):
    """Writes part of an output to `target` (a file, or a folder for Zarr),
    then sends this process Ctrl-C, as a user would while the writer runs:
    the interrupt arrives inside the write, however fast the machine."""
    target = pathlib.Path(target)
    if target.suffix == ".zarr":
        (target / "0.0.0").write_bytes(b"part")
    else:
        with open(target, "wb") as file:
            file.write(b"part of the output")
    os.kill(os.getpid(), signal.SIGINT)
    raise AssertionError("the interrupt did not arrive")


def interrupted_csv(monkeypatch):
    blocks = []
    format_block = common._format

    def format_then_interrupt(array):
        blocks.append(array)
        if len(blocks) > 4:
            os.kill(os.getpid(), signal.SIGINT)
        return format_block(array)

    # Rows in many blocks, so some are in the file when the interrupt comes.
    monkeypatch.setattr(common, "TABLE_BLOCK", 1)
    monkeypatch.setattr(common, "_format", format_then_interrupt)


def interrupted_writer(module, name):
    def patch(monkeypatch):
        monkeypatch.setattr(importlib.import_module(module), name,
                            lambda target, *arguments, **options: interrupt_midway(target))
    return patch


def interrupted_savefig(monkeypatch):
    import matplotlib.figure

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig",
                        lambda figure, target, *arguments, **options: interrupt_midway(target))


INTERRUPTED_WRITES = {
    "csv": (["s2", "scan.npy", "-o", "out.csv"], "out.csv", interrupted_csv),
    "npy": (["porosity", "scan.npy", "-o", "out.npy"], "out.npy", interrupted_writer("numpy", "save")),
    "tif": (["porosity", "scan.npy", "-o", "out.tif"], "out.tif", interrupted_writer("tifffile", "imwrite")),
    "zarr": (["porosity", "scan.npy", "-o", "out.zarr"], "out.zarr", interrupted_writer("zarr", "save_array")),
    "png": (["s2", "scan.npy", "-o", "out.csv", "--plot", "out.png"], "out.png", interrupted_savefig),
}


def tree(path):
    """Every file under the folder `path` with its bytes."""
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("kind", list(INTERRUPTED_WRITES))
@pytest.mark.parametrize("existing", [False, True])
def test_ctrl_c_while_writing_leaves_the_output_as_it_was(tmp_path, labels, stand_ins, capsys, monkeypatch, kind,
                                                          existing):
    arguments, output, interrupt = INTERRUPTED_WRITES[kind]
    pytest.importorskip({"zarr": "zarr", "png": "matplotlib"}.get(kind, "numpy"))
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "scan.npy", labels)
    if existing:
        if kind == "zarr":
            (tmp_path / output).mkdir()
            (tmp_path / output / ".zarray").write_text("{}")
            (tmp_path / output / "0.0.0").write_bytes(b"the old store")
        else:
            (tmp_path / output).write_bytes(b"the old output")
    before = tree(tmp_path)
    interrupt(monkeypatch)
    # Python's own handler, which turns Ctrl-C into KeyboardInterrupt: a suite
    # started in the background inherits SIGINT ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        status = _cli.main(arguments + ["--quiet"] + (["--force"] if existing else []))
    finally:
        signal.signal(signal.SIGINT, previous)
    assert status == 130
    assert capsys.readouterr().err == f"lithokit {arguments[0]}: interrupted\n"
    # The old output untouched or no output at all, and nothing else left behind.
    after = tree(tmp_path)
    if kind == "png":
        after.pop("out.csv")
    assert after == before


@pytest.mark.parametrize("handler, raised", [(signal.default_int_handler, KeyboardInterrupt),
                                             (signal.SIG_IGN, None)])
def test_ctrl_c_while_an_output_moves_into_place_waits_for_the_move(handler, raised):
    previous = signal.signal(signal.SIGINT, handler)
    steps = []
    try:
        with pytest.raises(raised) if raised else contextlib.nullcontext():
            with atomic.interrupts_deferred():
                os.kill(os.getpid(), signal.SIGINT)
                steps.append("after the interrupt")
    finally:
        signal.signal(signal.SIGINT, previous)
    assert steps == ["after the interrupt"]


def test_a_full_disk_is_named_after_the_output(tmp_path, labels, stand_ins, capsys, monkeypatch):
    np.save(tmp_path / "scan.npy", labels)

    def full(*arguments, **options):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "replace", full)
    assert _cli.main(["porosity", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "map.npy")]) == 1
    assert capsys.readouterr().err == f"lithokit porosity: error: {tmp_path / 'map.npy'}: cannot be written (No space " \
                                      "left on device)\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["scan.npy"]


def test_an_error_while_writing_a_store_leaves_the_old_one(tmp_path, labels, stand_ins, capsys, monkeypatch):
    dask_array = pytest.importorskip("dask.array")
    zarr = pytest.importorskip("zarr")

    def last_chunk_fails(block, block_info=None):
        if block_info[0]["chunk-location"] == (1, 1, 1):
            raise ValueError("image: a value of 300 in the last chunk")
        return block.astype(np.float32)

    monkeypatch.setattr(lithokit, "porosity_map", lambda image, *arguments, **options: dask_array.map_blocks(
        last_chunk_fails, dask_array.from_array(np.asarray(image), chunks=7), dtype=np.float32))
    np.save(tmp_path / "scan.npy", labels)
    zarr.save_array(str(tmp_path / "map.zarr"), np.arange(6.0))
    before = tree(tmp_path)
    with pytest.importorskip("dask").config.set(scheduler="sync"):
        assert _cli.main(["porosity", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "map.zarr"), "--force"]) == 1
    assert capsys.readouterr().err == "lithokit porosity: error: image: a value of 300 in the last chunk\n"
    assert tree(tmp_path) == before
    np.testing.assert_array_equal(lithokit.load(tmp_path / "map.zarr"), np.arange(6.0))


@pytest.mark.parametrize("suffix", [".csv", ".npy", ".tif", ".zarr", ".png"])
def test_a_finished_output_replaces_the_old_one_with_force(tmp_path, labels, stand_ins, suffix):
    if suffix in (".zarr", ".png"):
        pytest.importorskip({".zarr": "zarr", ".png": "matplotlib"}[suffix])
    np.save(tmp_path / "scan.npy", labels)
    command = "s2" if suffix in (".csv", ".png") else "porosity"
    output = ["-o", str(tmp_path / "out.csv"), "--plot", str(tmp_path / "out.png")] if suffix == ".png" else \
        ["-o", str(tmp_path / f"out{suffix}")]
    assert _cli.main([command, str(tmp_path / "scan.npy"), *output, "--quiet"]) == 0
    first = tree(tmp_path)
    assert _cli.main([command, str(tmp_path / "scan.npy"), *output, "--quiet"]) == 1
    assert tree(tmp_path) == first
    os.utime(tmp_path / f"out{suffix}", (0, 0))
    assert _cli.main([command, str(tmp_path / "scan.npy"), *output, "--quiet", "--force"]) == 0
    # Written anew, with a file's usual permissions, and nothing else beside it.
    assert (tmp_path / f"out{suffix}").stat().st_mtime > 0
    umask = os.umask(0)
    os.umask(umask)
    assert (tmp_path / f"out{suffix}").stat().st_mode & 0o777 == (0o777 if suffix == ".zarr" else 0o666) & ~umask
    assert sorted(tree(tmp_path)) == sorted(first)


def test_library_log_lines_only_with_verbose(tmp_path, labels, stand_ins, capsys):
    tifffile.imwrite(str(tmp_path / "scan.tif"), labels, compression="zlib")
    data = (tmp_path / "scan.tif").read_bytes()
    (tmp_path / "cut.tif").write_bytes(data[:len(data) // 2])
    arguments = ["s2", str(tmp_path / "cut.tif"), "-o", str(tmp_path / "s2.csv")]
    assert _cli.main(arguments) == 1
    quiet = capsys.readouterr().err
    assert len(quiet.splitlines()) == 1 and quiet.startswith("lithokit s2: error: path: ")
    assert _cli.main(arguments + ["--verbose"]) == 1
    verbose = capsys.readouterr().err.splitlines()
    assert any(line.startswith("lithokit s2: tifffile: ") for line in verbose), verbose
    assert "Traceback (most recent call last):" in verbose
    assert verbose[-1] == quiet.rstrip("\n")


def test_a_mask_in_one_chunk_meets_an_image_in_many(labels):
    """The blocks of the labels and of the mask line up whatever the chunks of each."""
    dask_array = pytest.importorskip("dask.array")
    mask = np.random.default_rng(5).random(labels.shape) < 0.8
    arguments = argparse.Namespace(percent=False, phase=1)
    percent = common.as_percent(arguments, dask_array.from_array(labels, chunks=(5, 4, 6)),
                                dask_array.from_array(mask, chunks=-1))
    assert percent.chunks == ((5, 5, 2), (4, 4, 4, 1), (6, 6, 2))
    np.testing.assert_array_equal(percent.compute(scheduler="sync"), lithokit.porosity_image(labels, 1, mask=mask))


def test_help_lists_every_option_with_its_default(tmp_path):
    parser = _cli.build_parser()
    commands, = [action for action in parser._actions if isinstance(action, argparse._SubParsersAction)]
    options = set()
    for name, sub in commands.choices.items():
        text = sub.format_help()
        for action in sub._actions:
            if action.option_strings and action.dest != "help":
                assert "(default: " in action.help, (name, action.dest)
                assert action.option_strings[-1] in text
                options.add(action.option_strings[-1])
    assert {"--threads", "--quiet", "--plot", "--output", "--scheduler", "--half-size", "--step", "--max-distance",
            "--axis", "--half-sizes", "--count", "--seed", "--mask", "--phase", "--shape", "--dtype"} <= options
    shown = run("--help", cwd=tmp_path)
    assert shown.returncode == 0 and shown.stderr == ""
    for command in commands.choices:
        assert f"\n    {command}" in shown.stdout
    for option in options:
        assert f"  {option} " in shown.stdout or f", {option} " in shown.stdout, option
    assert shown.stdout.count("(default: ") >= len(options)


def test_every_command_module_is_registered_and_listed_with_its_options(tmp_path):
    declared = {info.name for info in pkgutil.iter_modules(_cli.__path__)
                if hasattr(importlib.import_module(f"lithokit._cli.{info.name}"), "COMMAND")}
    assert declared == set(registry.MODULES)
    shown = run("--help", cwd=tmp_path).stdout
    for command in registry.COMMANDS:
        assert f" {command.name} {command.help} " in " ".join(shown.split())
        group = argparse.ArgumentParser().add_argument_group("own")
        command.add_options(group)
        own = [action.option_strings[-1] for action in group._group_actions]
        if own:
            section = shown.split(f"\n{command.name} options:\n")[1].split("\n\n")[0]
            listed = [re.search(r"--[\w-]+", line).group() for line in section.splitlines() if line.startswith("  -")]
            assert listed == own, command.name


def test_a_command_added_to_the_registry_gets_the_shared_plumbing(tmp_path, labels, monkeypatch, capsys):
    """A new measurement is a Command in the registry: its own options, the
    image options, the table, the default output's name and the closing line
    come with it."""
    def histogram(arguments, progress):
        image, mask = common.load_inputs(arguments)
        return np.bincount(image[mask], minlength=arguments.labels)

    command = common.Command(name="histogram", help="voxels per label", run=histogram,
                             plot=lambda arguments, result: None,
                             add_options=lambda group: common.add(group, "--labels", type=int, default=2,
                                                                  help="labels counted at least"),
                             note=lambda arguments, result: f"{result.sum()} voxels inside")
    monkeypatch.setattr(registry, "COMMANDS", registry.COMMANDS + [command])
    assert "histogram options:" in _cli.build_parser().format_help()
    np.save(tmp_path / "scan.npy", labels)
    mask = np.zeros(labels.shape, bool)
    mask[2:] = True
    np.save(tmp_path / "mask.npy", mask)
    monkeypatch.chdir(tmp_path)
    assert _cli.main(["histogram", "scan.npy", "--mask", "mask.npy", "--labels", "4"]) == 0
    header, rows = read_csv(tmp_path / "scan.histogram.csv")
    assert header == ["length", "count"]
    counts = np.bincount(labels[2:].ravel(), minlength=4)
    assert rows == [[str(label), str(count)] for label, count in enumerate(counts)]
    assert capsys.readouterr().err == ("lithokit histogram: wrote scan.histogram.csv "
                                       f"(4 rows; {mask.sum()} voxels inside)\n")


# The progress bar.

class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.fixture
def terminal(monkeypatch):
    """A stream that says it is a terminal, which rich animates (as it does
    not a dumb one)."""
    monkeypatch.setenv("TERM", "xterm")
    monkeypatch.delenv("TTY_INTERACTIVE", raising=False)
    return Terminal()


def plain(text):
    """What a bar drew, without the terminal's control sequences."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


def wait_until(condition):
    """Returns once condition() holds, however slow the machine: the work it
    stands in for lasts until then (a minute at most, as a hang)."""
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, "waited a minute"
        time.sleep(0.01)


def frames_drawn(terminal):
    """The distinct draws of the bar so far, with their control sequences."""
    return set(terminal.getvalue().rstrip("\n").split("\r")[:-1])


def test_progress_bar_on_a_terminal_after_the_delay(terminal):
    with Progress("porosity", total=4, stream=terminal, delay=0.05, interval=0.01) as progress:
        wait_until(terminal.getvalue)
        for _ in range(4):
            progress.advance()
    text = plain(terminal.getvalue())
    assert text.startswith("porosity ") and text.endswith("\n") and text.count("\n") == 1
    assert "100% 4/4" in text.split("\r")[-1]


def test_progress_of_unknown_length_moves_and_ends_full(terminal):
    with Progress("s2", stream=terminal, delay=0.0, interval=0.01):
        # The pulse moves in colour: the draws differ with their control sequences.
        wait_until(lambda: len(frames_drawn(terminal)) > 2)
    assert re.match("s2 \u2501{30} 100% ", plain(terminal.getvalue().rstrip("\n").split("\r")[-1]))


@pytest.mark.parametrize("stream, options, work", [(io.StringIO(), {}, 0.05), (Terminal(), {"enabled": False}, 0.05),
                                                   (Terminal(), {"delay": 3600.0}, 0.0)])
def test_no_progress_off_a_terminal_when_disabled_or_short(stream, options, work):
    """Off a terminal or disabled, no bar even for work longer than the delay;
    on one, none for work that ends within it."""
    with Progress("s2", total=2, stream=stream, interval=0.01, **{"delay": 0.0, **options}) as progress:
        time.sleep(work)
        progress.advance(2)
    assert stream.getvalue() == ""


def test_progress_shows_while_the_caller_is_busy_in_native_code(tmp_path, labels, stand_ins, monkeypatch, terminal):
    """The bar comes from its own thread: the command's stderr on a terminal
    holds it, then the summary line."""
    def slow(image, phase=1, max_distance=10.0, *, mask=None, axis=None, voxel_size=1.0, threads=0, periodic=False,
             second_phase=None):
        # Busy until the bar has shown, or (--quiet) for longer than its delay.
        if quiet:
            time.sleep(1.4)
        else:
            wait_until(terminal.getvalue)
        return Table(np.zeros(1), np.zeros(1), np.zeros(1, np.int64), np.zeros(1, bool), 1)

    monkeypatch.setattr(lithokit, "two_point_probability", slow)
    monkeypatch.setattr(sys, "stderr", terminal)
    np.save(tmp_path / "scan.npy", labels)
    quiet = False
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "s2.csv")]) == 0
    bar, summary = plain(terminal.getvalue()).split("\n")[:2]
    assert bar.startswith("s2 ") and summary.startswith("lithokit s2: wrote ")
    terminal.truncate(0)
    quiet = True
    assert _cli.main(["s2", str(tmp_path / "scan.npy"), "-o", str(tmp_path / "s2.csv"), "--quiet", "--force"]) == 0
    assert terminal.getvalue().strip("\0") == ""


# The measurement of the command below blocks outside the interpreter lock,
# reading standard input, until the test lets it go; then it measures.
BLOCKED_S2 = """
import os
import sys

import lithokit
from lithokit import _cli

measure = lithokit.two_point_probability


def blocked(*arguments, **options):
    os.write(int(sys.argv[1]), b"in the call")
    sys.stdin.readline()
    return measure(*arguments, **options)


lithokit.two_point_probability = blocked
sys.exit(_cli.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("on_a_terminal", [True, False])
def test_progress_moves_on_a_terminal_during_a_blocked_call_and_never_touches_standard_output(tmp_path, scan,
                                                                                              on_a_terminal):
    """On a pseudo-terminal the bar is redrawn while the calling thread waits
    outside the interpreter; off a terminal there is none, even with
    FORCE_COLOR and TTY_COMPATIBLE set; standard output holds the table alone."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("NO_COLOR", "TTY_INTERACTIVE", "COLUMNS", "LINES")}
    environment.update(TERM="xterm", FORCE_COLOR="1", TTY_COMPATIBLE="1")
    ready, announce = os.pipe()
    if on_a_terminal:
        screen, stderr = pty.openpty()
        fcntl.ioctl(stderr, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    else:
        stderr = os.open(tmp_path / "stderr", os.O_RDWR | os.O_CREAT)
    with open(tmp_path / "stdout.csv", "wb") as stdout:
        child = subprocess.Popen([sys.executable, "-c", BLOCKED_S2, str(announce), "s2", "scan.npy", "-o", "-"],
                                 cwd=tmp_path, env=environment, stdin=subprocess.PIPE, stdout=stdout, stderr=stderr,
                                 pass_fds=(announce,))
    os.close(announce)
    os.close(stderr)
    try:
        assert os.read(ready, 64) == b"in the call"
        drawn = b""
        if on_a_terminal:
            # Two different draws of the bar while the call still waits.
            frames = set()
            while len(frames) < 2:
                assert select.select([screen], [], [], 120)[0], drawn
                drawn += os.read(screen, 65536)
                frames = {frame for frame in drawn.split(b"\r")
                          if plain(frame.decode(errors="replace")).startswith("s2 ")}
        else:
            time.sleep(2.5)  # beyond the bar's delay of a second
        child.stdin.write(b"\n")
        child.stdin.close()
        if on_a_terminal:
            while select.select([screen], [], [], 120)[0]:
                try:
                    chunk = os.read(screen, 65536)
                except OSError:  # the child closed the terminal
                    break
                if not chunk:
                    break
                drawn += chunk
        assert child.wait(timeout=120) == 0
    finally:
        child.kill()
        os.close(ready)
        if on_a_terminal:
            os.close(screen)
    if on_a_terminal:
        # The terminal turns each line feed into a carriage return and a line feed.
        text = plain(drawn.decode()).replace("\r\n", "\n")
        assert text.endswith("\n") and text.count("\n") == 1
        assert re.match(r"s2 .* 100% ", text.split("\r")[-1])
    else:
        assert (tmp_path / "stderr").read_bytes() == b""
    assert b"\x1b" not in (tmp_path / "stdout.csv").read_bytes()
    labels, mask = scan
    assert_table(tmp_path / "stdout.csv", lithokit.two_point_probability(labels, 1, 10.0), {"distance": "voxels"})


# End to end, on the real measurements.

def test_console_script_and_module_run_alike(tmp_path):
    script = pathlib.Path(sys.executable).with_name("lithokit")
    if not script.exists():
        pytest.skip(f"no console script beside {sys.executable}")
    shown = subprocess.run([str(script), "--version"], capture_output=True, text=True, cwd=tmp_path)
    assert shown.stdout == f"lithokit {lithokit.__version__}\n" == run("--version", cwd=tmp_path).stdout


@pytest.fixture
def scan(tmp_path):
    """Pores (label 1) in a grain matrix (label 2) with a cylindrical mask,
    written as TIFF, raw and .npy files."""
    rng = np.random.default_rng(11)
    labels = np.where(rng.random((16, 18, 20)) < 0.45, 1, 2).astype(np.uint8)
    z, y, x = np.indices(labels.shape)
    mask = (y - 8.5) ** 2 + (x - 9.5) ** 2 <= 8.5 ** 2
    tifffile.imwrite(str(tmp_path / "scan.tif"), labels, photometric="minisblack")
    tifffile.imwrite(str(tmp_path / "mask.tif"), mask.astype(np.uint8) * 255, photometric="minisblack")
    labels.tofile(tmp_path / "scan.raw")
    mask.astype(np.uint8).tofile(tmp_path / "mask.raw")
    mask.astype(">u2").tofile(tmp_path / "mask-u2.raw")
    np.save(tmp_path / "scan.npy", labels)
    return labels, mask


def assert_table(path, result, units):
    """The file holds the result's table, each column of `units` headed
    ``name [unit]``."""
    header, rows = read_csv(path)
    columns = common.table_columns(result)
    assert header == [f"{name} [{units[name]}]" if name in units else name for name in columns]
    for text, expected in zip(zip(*rows), columns.values()):
        if expected.dtype.kind == "f":
            np.testing.assert_array_equal(np.array(text, np.float64), expected)
        else:
            np.testing.assert_array_equal(np.array(text, np.int64), expected.astype(np.int64))


END_TO_END = {
    "s2 radial, masked TIFF": (["s2", "scan.tif", "--mask", "mask.tif", "--max-distance", "5", "--threads", "2"],
                               lambda labels, mask: lithokit.two_point_probability(labels, 1, 5.0, mask=mask),
                               {"distance": "voxels"}),
    "s2 along an axis, raw": (["s2", "scan.raw", "--shape", "16,18,20", "--dtype", "uint8", "--axis", "1",
                               "--phase", "2"],
                              lambda labels, mask: lithokit.two_point_probability(labels, 2, 10.0, axis=1),
                              {"distance": "voxels"}),
    "lineal path, raw": (["lineal-path", "scan.raw", "--shape", "16,18,20", "--dtype", "u1", "--axis", "2",
                          "--max-distance", "6"],
                         lambda labels, mask: lithokit.lineal_path(labels, 1, 2, 6),
                         {"distance": "voxels"}),
    # --shape and --dtype describe the image; a raw mask has the image's shape
    # and shares --dtype only when the image is raw too.
    "s2, raw with a TIFF mask": (["s2", "scan.raw", "--shape", "16,18,20", "--dtype", "u1", "--mask", "mask.tif",
                                  "--max-distance", "4"],
                                 lambda labels, mask: lithokit.two_point_probability(labels, 1, 4.0, mask=mask),
                                 {"distance": "voxels"}),
    "s2 along a direction": (["s2", "scan.npy", "--axis", "1,-1,0", "--max-distance", "8"],
                             lambda labels, mask: lithokit.two_point_probability(labels, 1, 8.0, axis=(1, -1, 0)),
                             {"distance": "voxels"}),
    "s2, periodic, cross-phase": (["s2", "scan.npy", "--periodic", "--second-phase", "2", "--max-distance", "5"],
                                  lambda labels, mask: lithokit.two_point_probability(labels, 1, 5.0, periodic=True,
                                                                                      second_phase=2),
                                  {"distance": "voxels"}),
    "c2, masked, corners, periodic": (["c2", "scan.tif", "--mask", "mask.tif", "--max-distance", "3",
                                       "--connectivity", "26", "--periodic"],
                                      lambda labels, mask: lithokit.cluster_probability(
                                          labels, 1, 3.0, mask=mask, connectivity=26, periodic=True),
                                      {"distance": "voxels"}),
    "c2 along an axis": (["c2", "scan.npy", "--axis", "2", "--phase", "2"],
                         lambda labels, mask: lithokit.cluster_probability(labels, 2, 10.0, axis=2),
                         {"distance": "voxels"}),
    "lineal path along a direction, periodic": (["lineal-path", "scan.npy", "--axis", "0,1,1", "--periodic",
                                                 "--max-distance", "7"],
                                                lambda labels, mask: lithokit.lineal_path(labels, 1, (0, 1, 1), 7.0,
                                                                                          periodic=True),
                                                {"distance": "voxels"}),
    "chords of every axis kept at the border": (["chords", "scan.tif", "--mask", "mask.tif", "--axis", "all",
                                                 "--no-trim"],
                                                lambda labels, mask: lithokit.chord_lengths(labels, 1, "all",
                                                                                            mask=mask, trim=False),
                                                {"length": "voxels"}),
    "chords along a direction, periodic": (["chords", "scan.npy", "--axis", "1,1,1", "--periodic"],
                                           lambda labels, mask: lithokit.chord_lengths(labels, 1, (1, 1, 1),
                                                                                       periodic=True),
                                           {"length": "voxels"}),
    "chords, raw with a raw mask": (["chords", "scan.raw", "--shape", "16,18,20", "--dtype", "u1", "--mask",
                                     "mask.raw", "--axis", "2"],
                                    lambda labels, mask: lithokit.chord_lengths(labels, 1, 2, mask=mask),
                                    {"length": "voxels"}),
    "lineal path, TIFF with a raw mask": (["lineal-path", "scan.tif", "--mask", "mask-u2.raw", "--mask-dtype", ">u2",
                                           "--mask-shape", "16,18,20", "--axis", "0"],
                                          lambda labels, mask: lithokit.lineal_path(labels, 1, 0, mask=mask),
                                          {"distance": "voxels"}),
    "chords, masked TIFF": (["chords", "scan.tif", "--mask", "mask.tif", "--axis", "1"],
                            lambda labels, mask: lithokit.chord_lengths(labels, 1, 1, mask=mask),
                            {"length": "voxels"}),
    "fractions, masked TIFF": (["fractions", "scan.tif", "--mask", "mask.tif"],
                               lambda labels, mask: lithokit.phase_fractions(labels, mask=mask),
                               {}),
    "profile, .npy": (["profile", "scan.npy", "--axis", "2", "--phase", "1,2", "--voxel-size", "0.5"],
                      lambda labels, mask: lithokit.porosity_profile(labels, 2, (1, 2), voxel_size=0.5),
                      {"position": "voxel_size units"}),
    "s2 of anisotropic voxels, .npy": (["s2", "scan.npy", "--voxel-size", "2,1,1", "--max-distance", "4"],
                                       lambda labels, mask: lithokit.two_point_probability(labels, 1, 4.0,
                                                                                           voxel_size=(2, 1, 1)),
        {"distance": "voxel_size units"}),
    "rev, .npy": (["rev", "scan.npy", "--half-sizes", "1,3,5", "--count", "50", "--seed", "4"],
                  lambda labels, mask: lithokit.local_porosity(labels, [1, 3, 5], count=50, seed=4),
                  {"half_sizes": "voxels"}),
}


@pytest.mark.parametrize("case", list(END_TO_END))
def test_tables_end_to_end_are_the_functions(tmp_path, scan, case):
    arguments, expected, units = END_TO_END[case]
    done = run(*arguments, "-o", "out.csv", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr.startswith(
        f"lithokit {arguments[0]}: wrote out.csv ({len(read_csv(tmp_path / 'out.csv')[1])} rows"), done.stderr
    assert_table(tmp_path / "out.csv", expected(*scan), units)


@pytest.mark.parametrize("arguments, output", [
    (["scan.raw", "--shape", "16,18,20", "--dtype", "uint8", "--half-size", "3"], "map.tif"),
    (["scan.tif", "--half-size", "2", "--step", "3", "--mask", "mask.tif"], "map.npy"),
])
def test_porosity_maps_end_to_end(tmp_path, scan, arguments, output):
    labels, mask = scan
    done = run("porosity", *arguments, "-o", output, "--quiet", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    inside = mask if "--mask" in arguments else None
    step = 3 if "--step" in arguments else 1
    half_size = int(arguments[arguments.index("--half-size") + 1])
    expected = lithokit.porosity_map(labels, half_size, step, mask=inside)
    np.testing.assert_array_equal(lithokit.load(tmp_path / output), expected)


@pytest.mark.parametrize("suffix", [".npy", ".tif", ".zarr"])
@pytest.mark.parametrize("arguments, metadata", [
    (["porosity", "scan.npy", "--half-size", "2", "--step", "3", "--voxel-size", "0.5", "-o", "map{suffix}"],
     {"half_size": 2, "window_side": 5, "step": 3, "scan_voxel_size": [0.5] * 3, "origin": [0.0] * 3,
      "spacing": [1.5] * 3}),
    (["pore-size", "scan.npy", "--voxel-size", "2,1,1", "--map", "map{suffix}", "-o", "sizes.csv"],
     {"step": 1, "scan_voxel_size": [2.0, 1.0, 1.0], "origin": [0.0] * 3, "spacing": [2.0, 1.0, 1.0]}),
    (["thickness", "scan.npy", "--map", "map{suffix}", "-o", "sizes.csv"],
     {"step": 1, "scan_voxel_size": [1.0] * 3, "origin": [0.0] * 3, "spacing": [1.0] * 3}),
])
def test_maps_carry_where_they_lie_in_every_format(tmp_path, scan, suffix, arguments, metadata):
    """A .npy map's metadata in map.json beside it, a TIFF map's in its
    ImageJ spacing and description, a Zarr map's in its attributes."""
    if suffix != ".npy":
        pytest.importorskip("zarr" if suffix == ".zarr" else "tifffile")
    done = run(*[argument.format(suffix=suffix) for argument in arguments], "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    if suffix == ".npy":
        recorded = json.loads((tmp_path / "map.json").read_text())
    elif suffix == ".tif":
        with tifffile.TiffFile(str(tmp_path / "map.tif")) as tiff:
            if tiff.is_imagej:
                recorded = json.loads(tiff.imagej_metadata["Info"])
            else:
                # float64 maps, which ImageJ cannot hold, as OME-TIFF.
                recorded = json.loads(html.unescape(re.search("<Description>(.*)</Description>",
                                                              tiff.ome_metadata).group(1)))
        assert lithokit.read_voxel_size(tmp_path / "map.tif") == pytest.approx(tuple(metadata["spacing"]))
    else:
        import zarr

        recorded = dict(zarr.open(str(tmp_path / "map.zarr"), mode="r").attrs)
    assert {name: recorded[name] for name in metadata} == metadata
    assert recorded["values"]
    assert not (tmp_path / "map.json").exists() or suffix == ".npy"
    assert not [path for path in tmp_path.iterdir() if ".partial" in path.name]


def test_a_npy_map_beside_an_existing_metadata_file_needs_force(tmp_path, scan):
    (tmp_path / "map.json").write_text("{}")
    done = run("porosity", "scan.npy", "-o", "map.npy", cwd=tmp_path)
    assert done.returncode == 1 and not (tmp_path / "map.npy").exists()
    assert done.stderr == "lithokit porosity: error: --output map.npy: its metadata file map.json: exists; give " \
                          "--force to replace it\n"
    assert run("porosity", "scan.npy", "-o", "map.npy", "--force", "--quiet", cwd=tmp_path).returncode == 0
    assert json.loads((tmp_path / "map.json").read_text())["half_size"] == 8


def test_curvatures_end_to_end_on_a_ply(tmp_path):
    pytest.importorskip("trimesh")
    from lithodev.meshes import icosphere

    faces, vertices = icosphere(2, 1.5)
    # ASCII with every float64 digit (trimesh would write float32).
    header = ["ply", "format ascii 1.0", f"element vertex {len(vertices)}", "property double x", "property double y",
              "property double z", f"element face {len(faces)}", "property list uchar int vertex_indices",
              "end_header"]
    rows = [" ".join(map(repr, row)) for row in vertices.tolist()] + [f"3 {a} {b} {c}" for a, b, c in faces]
    (tmp_path / "sphere.ply").write_text("\n".join(header + rows) + "\n")
    done = run("curvatures", "sphere.ply", "--quiet", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    # Each row names its vertex and where it is, then the curvatures.
    assert_table(tmp_path / "sphere.curvatures.csv",
                 curvatures_command.VertexCurvatures(lithokit.Mesh(faces, vertices), lithokit.curvatures(faces, vertices)),
                 {"x": "mesh units", "y": "mesh units", "z": "mesh units", "mean": "1/mesh units",
                  "gaussian": "1/mesh units²", "area": "mesh units²", "k1": "1/mesh units", "k2": "1/mesh units"})
    if importlib.util.find_spec("matplotlib"):
        assert run("curvatures", "sphere.ply", "--plot", "plot.png", "--force", cwd=tmp_path).returncode == 0
        assert (tmp_path / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("arguments", [["porosity", "scan.tif", "--half-size", "2", "-o", "map.npy"],
                                       ["s2", "scan.tif"], ["lineal-path", "scan.tif"], ["chords", "scan.tif"],
                                       ["c2", "scan.tif", "--axis", "1,1,0"], ["chords", "scan.tif", "--axis", "all"],
                                       ["rev", "scan.tif", "--half-sizes", "1,2,4", "--count", "30"]])
def test_plots_are_pngs(tmp_path, scan, arguments):
    pytest.importorskip("matplotlib")
    done = run(*arguments, "--plot", "plot.png", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("arguments, start", [
    (["s2", "float.tif"], "lithokit s2: error: image"),
    (["porosity", "scan.tif", "--half-size", "-1"], "lithokit porosity: error: half_size"),
    (["lineal-path", "scan.tif", "--axis", "3"], "lithokit lineal-path: error: axis"),
    (["c2", "scan.tif", "--connectivity", "8"], "lithokit c2: error: connectivity"),
    (["chords", "scan.tif", "--axis", "1,2,0"], "lithokit chords: error: axis"),
    (["rev", "scan.tif", "--half-sizes", "40"], "lithokit rev: error: half_sizes"),
])
def test_refusals_of_the_measurements_are_one_line(tmp_path, scan, arguments, start):
    tifffile.imwrite(str(tmp_path / "float.tif"), scan[0].astype(np.float32), photometric="minisblack")
    done = run(*arguments, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(start) and len(done.stderr.splitlines()) == 1, done.stderr


@pytest.mark.parametrize("arguments, output", [
    (["s2", "scan.npy", "--mask", "mask.tif", "--max-distance", "4"], "out.csv"),
    (["chords", "scan.raw", "--shape", "16,18,20", "--dtype", "uint8", "--axis", "2"], "out.csv"),
    (["porosity", "scan.npy", "--half-size", "2", "--step", "2"], "out.zarr"),
    (["porosity", "scan.tif", "--half-size", "3", "--mask", "mask.tif"], "out.npy"),
    (["rev", "scan.tif", "--half-sizes", "1,3", "--count", "40", "--seed", "5"], "out.csv"),
])
def test_a_local_cluster_gives_the_same_results(tmp_path, scan, arguments, output):
    pytest.importorskip("distributed")
    pytest.importorskip("zarr")
    alone = run(*arguments, "-o", f"alone-{output}", "--quiet", cwd=tmp_path)
    assert alone.returncode == 0, alone.stderr
    done = run(*arguments, "-o", output, "--scheduler", "local:2", "--threads", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert re.match(rf"^lithokit {arguments[0]}: Dask dashboard: http://\S+\n", done.stderr), done.stderr
    if output.endswith(".csv"):
        assert (tmp_path / output).read_text() == (tmp_path / f"alone-{output}").read_text()
    else:
        np.testing.assert_array_equal(lithokit.load(tmp_path / output), lithokit.load(tmp_path / f"alone-{output}"))


def test_minkowski_writes_the_functionals_and_the_window_densities(tmp_path, labels):
    np.save(tmp_path / "scan.npy", labels)
    arguments = ["minkowski", str(tmp_path / "scan.npy"), "--phase", "0", "--connectivity", "6", "--voxel-size",
                 "0.5", "--map", str(tmp_path / "maps.npz"), "--half-size", "2", "--step", "3",
                 "-o", str(tmp_path / "functionals.csv"), "--quiet"]
    assert _cli.main(arguments) == 0
    header, rows = read_csv(tmp_path / "functionals.csv")
    expected = lithokit.minkowski(labels, 0, voxel_size=0.5, connectivity=6)
    assert header == ["name", "value", "density"]
    table = expected.table()
    assert [(name, float(value), float(density)) for name, value, density in rows] == list(
        zip(table["name"], table["value"], table["density"]))
    local = lithokit.minkowski_map(labels, 2, 3, phase=0, voxel_size=0.5, connectivity=6)
    with np.load(tmp_path / "maps.npz") as maps:
        assert sorted(maps) == ["M_V", "S_V", "V_V", "chi_V"]
        for name in maps:
            np.testing.assert_array_equal(maps[name], getattr(local, name))
    # The map is an output too: it is not replaced without --force.
    assert _cli.main(arguments[:-3] + ["-o", "-", "--quiet"]) == 1


@pytest.mark.parametrize("command, distribution, field", [
    ("pore-size", "pore_size_distribution", "distance_map"),
    ("thickness", "thickness_distribution", "local_thickness"),
])
def test_size_commands_write_the_distribution_and_its_map(tmp_path, monkeypatch, labels, command, distribution,
                                                          field):
    np.save(tmp_path / "scan.npy", labels)
    mask = np.ones(labels.shape, bool)
    mask[:, :, :3] = False
    np.save(tmp_path / "mask.npy", mask)
    # The map is computed once for the table and the map file.
    native = lithokit._native
    calls = []
    computed = getattr(native, field)
    monkeypatch.setattr(native, field, lambda *arguments: calls.append(field) or computed(*arguments))
    assert _cli.main([command, str(tmp_path / "scan.npy"), "--mask", str(tmp_path / "mask.npy"), "--voxel-size",
                      "0.5", "--bins", "7", "--map", str(tmp_path / "map.npy"), "-o", str(tmp_path / "sizes.csv"),
                      "--quiet"]) == 0
    assert calls == [field]
    monkeypatch.undo()
    header, rows = read_csv(tmp_path / "sizes.csv")
    expected = getattr(lithokit, distribution)(labels, 1, mask=mask, voxel_size=0.5, bins=7)
    assert header == ["lower [voxel_size units]", "upper [voxel_size units]", "count", "density [1/voxel_size units]"]
    columns = [np.array([float(text) for text in column]) for column in zip(*rows)]
    np.testing.assert_array_equal(columns[0], expected.edges[:-1])
    np.testing.assert_array_equal(columns[1], expected.edges[1:])
    np.testing.assert_array_equal(columns[2], expected.counts)
    np.testing.assert_array_equal(columns[3], expected.density)
    np.testing.assert_array_equal(np.load(tmp_path / "map.npy"), getattr(lithokit, field)(labels, 1, voxel_size=0.5))


def test_the_voxel_size_comes_from_the_file_and_goes_into_the_map(tmp_path, scan):
    labels, mask = scan
    tifffile.imwrite(str(tmp_path / "sized.tif"), labels, imagej=True, resolution=(1 / 0.5, 1 / 0.5),
                     metadata={"spacing": 1.5, "unit": "um"})
    done = run("s2", "sized.tif", "--axis", "0", "--max-distance", "4.5", "-o", "s2.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "lithokit s2: wrote s2.csv (4 rows; distances in units of the voxel size 1.5,0.5,0.5)\n"
    header, rows = read_csv(tmp_path / "s2.csv")
    assert [float(row[0]) for row in rows] == [0.0, 1.5, 3.0, 4.5]
    done = run("porosity", "sized.tif", "--half-size", "2", "--step", "3", "-o", "map.tif", cwd=tmp_path)
    phi = lithokit.porosity(labels, 1)
    assert done.returncode == 0 and done.stderr == (
        f"lithokit porosity: wrote map.tif (6x6x7 map; porosity of the sample {float(phi):.6g}: "
        f"{phi.phase_voxels} of {phi.voxels} voxels)\n"), done.stderr
    assert lithokit.read_voxel_size(tmp_path / "map.tif") == pytest.approx((4.5, 1.5, 1.5))
    assert run("porosity", "sized.tif", "--step", "2", "--voxel-size", "3", "-o", "map.zarr", "--quiet",
               cwd=tmp_path).returncode == 0
    zarr = pytest.importorskip("zarr")
    attributes = dict(zarr.open(str(tmp_path / "map.zarr"), mode="r").attrs)
    assert attributes["scan_voxel_size"] == [3.0, 3.0, 3.0] and attributes["spacing"] == [6.0, 6.0, 6.0]


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".pdf", b"%PDF"), (".svg", b"<?xml")])
def test_plots_take_their_format_from_the_suffix(tmp_path, scan, suffix, magic):
    pytest.importorskip("matplotlib")
    for command in (["chords", "scan.tif"], ["profile", "scan.tif"], ["fractions", "scan.tif"]):
        done = run(*command, "--plot", f"plot{suffix}", "--quiet", "--force", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / f"plot{suffix}").read_bytes().startswith(magic)


def test_a_grey_level_scan_is_refused_by_every_image_command(tmp_path):
    grey = np.random.default_rng(5).integers(0, 30000, (10, 11, 12)).astype(np.int16)
    np.save(tmp_path / "ct.npy", grey)
    for command in ("s2", "porosity", "rev", "fractions", "profile", "chords", "lineal-path"):
        done = run(command, "ct.npy", *(["--half-sizes", "1"] if command == "rev" else []), cwd=tmp_path)
        assert done.returncode == 1
        assert re.match(rf"lithokit {command}: error: (image|labels) looks unsegmented: \d+ distinct values",
                        done.stderr), done.stderr
