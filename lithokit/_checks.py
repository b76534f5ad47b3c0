"""Argument checks shared by lithokit's public functions.

Every check names the argument it refuses, raises TypeError for a value of
the wrong kind and ValueError for a value of the right kind out of range, and
never copies or writes the caller's arrays (a label image of non-native byte
order is the one exception: the native kernels read native integers only).
"""

from __future__ import annotations

import math
import numbers
import operator
import sys
import warnings
from typing import Any, Iterable, Optional, Sequence, Tuple, Union

import numpy as np


def is_dask_array(obj: Any) -> bool:
    """Whether `obj` is a ``dask.array.Array``; dask is not imported for this.

    An object cannot be a dask array unless ``dask.array`` was imported
    already, so a process without dask pays nothing.
    """
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(obj, module.Array)


def _shape_text(shape: Tuple[int, ...]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ("," if len(shape) == 1 else "") + ")"


def check_label_image(image: Any, name: str = "image", ndims: Tuple[int, ...] = (2, 3)) -> np.ndarray:
    """The label image as an ndarray of integers or bools, read in place.

    Parameters
    ----------
    image : array_like
        Labels; an ndarray is used as it is (any strides), anything else is
        converted by ``numpy.asarray``.
    name : str
        The argument's name in messages.
    ndims : tuple of int
        The numbers of dimensions accepted.

    Raises
    ------
    TypeError
        For a float, complex, object or other non-integer dtype.
    ValueError
        For another number of dimensions or an empty array.
    """
    array = image if isinstance(image, np.ndarray) else np.asarray(image)
    if array.dtype.kind not in "biu":
        raise TypeError(
            f"{name} must be an integer or bool array of labels, got dtype {array.dtype}: it looks unsegmented; "
            f"segment it first, e.g. {name} > t for a grey-level threshold t"
        )
    if array.ndim not in ndims:
        dims = " or ".join(f"{n}-D" for n in ndims)
        raise ValueError(f"{name} must be a {dims} array, got shape {_shape_text(array.shape)}")
    if array.size == 0:
        raise ValueError(f"{name} must not be empty, got shape {_shape_text(array.shape)}")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return array


def check_mask(mask: Any, shape: Tuple[int, ...], name: str = "mask") -> Optional[np.ndarray]:
    """None, or the mask as a bool ndarray of the image's shape.

    A bool mask is read in place; an integer mask is read as nonzero =
    inside (a bool copy, one byte per voxel), as a mask file stores it.

    Raises
    ------
    TypeError
        For a mask whose dtype is neither bool nor integer.
    ValueError
        For a mask of another shape.
    """
    if mask is None:
        return None
    array = mask if isinstance(mask, np.ndarray) else np.asarray(mask)
    if array.dtype.kind not in "biu":
        raise TypeError(
            f"{name} must be a bool or integer array (True or nonzero inside the sample), got dtype {array.dtype}"
        )
    if array.shape != tuple(shape):
        raise ValueError(
            f"{name} must have the image's shape {_shape_text(tuple(shape))}, got shape {_shape_text(array.shape)}"
        )
    return array if array.dtype == np.bool_ else array != 0


def _stand_in(array: Any) -> Optional[np.ndarray]:
    """None for None, anything but a Dask array as NumPy reads it; a Dask array
    as an ndarray of its shape and dtype (native byte order) that holds one
    element, for the checks, which read no voxel."""
    if array is None or isinstance(array, np.ndarray):
        return array
    if not hasattr(array, "chunks"):
        return np.asarray(array)
    dtype = np.dtype(array.dtype)
    dtype = dtype if dtype.isnative else dtype.newbyteorder("=")
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=tuple(array.shape), strides=(0,) * array.ndim,
                                           writeable=False)


def check_labels_and_mask(image: Any, mask: Any) -> Tuple[Any, Any]:
    """The label image and the mask of a measurement, image first.

    An in-memory image comes back as :func:`check_label_image` gives it,
    checked by :func:`check_segmented`, and the mask as :func:`check_mask`
    does. A Dask image and its mask (a Dask array, an ndarray or None) are
    checked on stand-ins of their shapes and dtypes that read no voxel; an
    integer mask comes back read as nonzero = inside, the image as it was
    given (its blocks are checked by :func:`check_block` when read).
    """
    if is_dask_array(image):
        labels = check_label_image(_stand_in(image))
        check_mask(_stand_in(mask), labels.shape)
        if mask is not None and np.dtype(mask.dtype) != np.bool_:
            mask = mask != 0
        return image, mask
    labels = check_segmented(check_label_image(image))
    return labels, check_mask(mask, labels.shape)


# An image with more distinct values than this among its sampled voxels is
# refused as unsegmented; a sample of this many voxels, spread evenly over
# the image, costs about 0.1 ms (bench/segmentationCheck.py).
SEGMENTED_LABELS = 256
SEGMENTATION_SAMPLE = 1 << 14


def check_segmented(image: np.ndarray, name: str = "image") -> np.ndarray:
    """The label image itself, refused when it evidently holds grey levels.

    Types of one byte or bool hold at most 256 values and pass as they are.
    For wider types, ``SEGMENTATION_SAMPLE`` voxels spread evenly over the
    image are read (in memory order, every n-th): more than
    ``SEGMENTED_LABELS`` distinct values among them is a grey-level image (a
    CT volume), never a label image.

    Raises
    ------
    ValueError
        For an image that looks unsegmented, with how to segment it.
    """
    if image.dtype.itemsize == 1:
        return image
    count = min(image.size, SEGMENTATION_SAMPLE)
    if image.flags.c_contiguous:
        # A strided view of the voxels in memory order: no index arrays.
        sample = image.reshape(-1)[:: image.size // count][:count]
    else:
        sample = image[np.unravel_index(np.linspace(0, image.size - 1, count).astype(np.int64), image.shape)]
    if image.dtype.itemsize == 2:
        distinct = int(np.count_nonzero(np.bincount(sample.view(np.uint16), minlength=1 << 16)))
    else:
        distinct = len(np.unique(sample))
    if distinct > SEGMENTED_LABELS:
        raise ValueError(
            f"{name} looks unsegmented: {distinct} distinct values among {len(sample)} voxels sampled "
            f"(from {sample.min()} to {sample.max()}), where a label image holds a few labels; segment it first, "
            f"e.g. {name} > t for a grey-level threshold t, and measure the bool image (phase=True)"
        )
    return image


def check_block(block: np.ndarray) -> np.ndarray:
    """A block of a Dask label image as the kernels read it: native byte order,
    checked by :func:`check_segmented`."""
    return check_segmented(check_label_image(block))


def _scalar(value: Any) -> Any:
    """A 0-d array as the scalar it holds; anything else as it is."""
    return value[()] if isinstance(value, np.ndarray) and value.ndim == 0 else value


def _integer(value: Any, name: str) -> int:
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}")
    return operator.index(value)


def check_axis(axis: Any, ndim: int, name: str = "axis") -> int:
    """The axis as a Python int in 0 … ndim − 1.

    Raises
    ------
    TypeError
        For a non-integer (bools included).
    ValueError
        For an integer outside 0 … ndim − 1 (negative axes are refused).
    """
    value = _integer(axis, name)
    if not 0 <= value < ndim:
        raise ValueError(f"{name} must be one of 0 … {ndim - 1} for a {ndim}-D image, got {value}")
    return value


def check_direction(axis: Any, ndim: int, name: str = "axis") -> Union[int, Tuple[int, ...]]:
    """An axis, or a lattice direction: one component in {-1, 0, 1} per axis,
    not all 0, a direction and its opposite being the same.

    Returns
    -------
    int or tuple of int
        The axis as a Python int for an axis or a direction along one axis;
        else the direction with its first nonzero component 1.

    Raises
    ------
    TypeError
        For an axis or a component that is not an integer.
    ValueError
        For an axis outside 0 … ndim − 1, or a direction of another length,
        with a component outside {-1, 0, 1}, or all 0.
    """
    if isinstance(axis, (str, bytes)) or np.ndim(axis) == 0:
        return check_axis(axis, ndim, name)
    components = tuple(_integer(c, f"{name} components") for c in np.asarray(axis, dtype=object).ravel())
    if np.ndim(axis) != 1 or len(components) != ndim or any(c not in (-1, 0, 1) for c in components) \
            or not any(components):
        raise ValueError(f"{name} must be one of 0 … {ndim - 1} or a direction of {ndim} components in -1, 0, 1, "
                         f"not all 0, for a {ndim}-D image, got {tuple(np.asarray(axis).tolist())!r}")
    sign = next(c for c in components if c)
    direction = tuple(c * sign for c in components)
    return direction.index(1) if sum(map(abs, direction)) == 1 else direction


def check_flag(value: Any, name: str) -> bool:
    """A yes-or-no argument as a Python bool.

    Raises
    ------
    TypeError
        For anything but True or False (NumPy bools included).
    """
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__} {value!r}")
    return bool(value)


def check_connectivity(connectivity: Any, ndim: int, name: str = "connectivity") -> int:
    """The neighbourhood of connected voxels as the rank of
    ``scipy.ndimage.generate_binary_structure``: 1 for None (faces), 6 or 4;
    2 for 18 (faces and edges) or 8 in 2-D; 3 for 26 (and corners).

    Raises
    ------
    TypeError
        For a non-integer.
    ValueError
        For a count other than 6, 18, 26 in 3-D or 4, 8 in 2-D.
    """
    if connectivity is None:
        return 1
    value = _integer(connectivity, name)
    ranks = {6: 1, 18: 2, 26: 3} if ndim == 3 else {4: 1, 8: 2}
    if value not in ranks:
        raise ValueError(f"{name} must be one of {', '.join(map(str, ranks))} or None for a {ndim}-D image, "
                         f"got {value}")
    return ranks[value]


# Native calls take a thread count of 32 bits; more threads than cores run
# as many as there are cores, so larger counts are this one.
THREADS_MAX = 2**31 - 1


def check_threads(threads: Any, name: str = "threads") -> int:
    """The thread count as a Python int, 0 meaning every core; counts above
    ``THREADS_MAX`` (more than any machine's cores) are ``THREADS_MAX``.

    Raises
    ------
    TypeError
        For a non-integer.
    ValueError
        For a negative count.
    """
    value = _integer(threads, name)
    if value < 0:
        raise ValueError(f"{name} must be 0 (every core) or a positive number of threads, got {value}")
    return min(value, THREADS_MAX)


def check_phase(phase: Any, dtype: np.dtype, name: str = "phase") -> Tuple[bool, int]:
    """(representable, value): whether the phase label can occur in an
    image of `dtype` at all, and its value as a Python int.

    Raises
    ------
    TypeError
        For a phase that is not an integer (True and False count as 1 and 0).
    """
    phase = _scalar(phase)
    if isinstance(phase, (bool, np.bool_)):
        value = int(phase)
    else:
        value = _integer(phase, name)
    if dtype == np.bool_:
        return value in (0, 1), value
    info = np.iinfo(dtype)
    return info.min <= value <= info.max, value


def check_phases(phase: Any, dtype: np.dtype, name: str = "phase") -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
    """(held, every): the labels of a phase given as one label or a sequence
    of labels counted as one phase, those an image of `dtype` can hold first,
    every one given second, each once, as Python ints.

    Raises
    ------
    TypeError
        For a label that is not an integer, or a phase that is neither a
        label nor a sequence of labels.
    ValueError
        For an empty sequence.
    """
    phase = _scalar(phase)
    if not isinstance(phase, Iterable):
        listed = [phase]
    elif isinstance(phase, (str, bytes)):
        raise TypeError(f"{name} must be an integer label or a sequence of labels, got {type(phase).__name__} "
                        f"{phase!r}")
    else:
        listed = list(np.asarray(phase).reshape(-1)) if isinstance(phase, np.ndarray) else list(phase)
    if not listed:
        raise ValueError(f"{name} must name at least one label, got none")
    checked = [check_phase(label, dtype, name) for label in listed]
    every = tuple(dict.fromkeys(value for _, value in checked))
    held = tuple(dict.fromkeys(value for representable, value in checked if representable))
    return held, every


def phase_text(labels: Sequence[int]) -> str:
    """A phase for messages: "phase 3", or "phase {1, 2}" for several labels."""
    return f"phase {labels[0]}" if len(labels) == 1 else "phase {" + ", ".join(map(str, labels)) + "}"


def select_phase(image: Any, phase: Any, name: str = "phase") -> Tuple[Any, int, bool, Tuple[int, ...]]:
    """(image, value, occurs, labels): the checked label image reduced to the
    one label the native kernels count.

    One label comes back with the image unchanged. Several labels come back
    as a bool image of where the image holds any of them (one byte per voxel;
    block by block for a Dask image), measured as True. `occurs` is whether
    any label can occur in the image's dtype at all; `labels` are the labels
    given, for messages.
    """
    held, every = check_phases(phase, image.dtype, name)
    if len(every) == 1 or not held:
        return image, every[0], bool(held), every
    values = np.array(held, dtype=image.dtype)
    if is_dask_array(image):
        return image.map_blocks(np.isin, values, dtype=np.bool_), 1, True, every
    return np.isin(image, values), 1, True, every


def warn_absent_phase(phase: Any, masked: bool, name: str = "image", stacklevel: int = 3) -> None:
    """Warns that the measured phase (a label, or a sequence of labels) has no
    voxel (inside the mask); `stacklevel` counts from the caller of this."""
    where = f"{name} inside mask" if masked else name
    labels = tuple(phase) if isinstance(phase, (tuple, list)) else (phase,)
    warnings.warn(f"{phase_text(labels)} does not occur in {where}; every phase count is 0", RuntimeWarning,
                  stacklevel=stacklevel)


def check_distance(value: Any, limit: float, limit_text: str, name: str = "max_distance") -> float:
    """A finite distance in 0 … limit, as a float.

    Parameters
    ----------
    value
        The distance given (a 0-d array is the number it holds).
    limit : float
        The largest distance allowed.
    limit_text : str
        What the limit is, for the message (e.g. "the image's extent along axis 0 minus one voxel").
    name : str
        The argument's name in messages.

    Raises
    ------
    TypeError
        For a non-number.
    ValueError
        For a negative, non-finite or too large distance; the message prints
        the value and the limit in full, so that they differ as text.
    """
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__} {value!r}")
    number = float(value)
    if not np.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number}")
    if number < 0:
        raise ValueError(f"{name} must not be negative, got {value!r}")
    if number > limit:
        raise ValueError(f"{name} {value!r} lies beyond the image: at most {limit_text}, {limit!r}")
    return number


# Sizes, counts and seeds of the porosity and curvature functions.


def check_integer_range(value: Any, low: int, high: int, name: str) -> int:
    """An integer (not a bool) in low … high, as a Python int.

    Raises
    ------
    TypeError
        For a non-integer (bools included).
    ValueError
        For an integer outside low … high.
    """
    number = _integer(value, name)
    if not low <= number <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, got {number}")
    return number


def check_voxel_size(voxel_size: Any, ndim: int, name: str = "voxel_size") -> Tuple[float, ...]:
    """The voxel's side along each of `ndim` axes, in the caller's length unit.

    Parameters
    ----------
    voxel_size : float or sequence of float
        One side for cubic voxels, or one per axis (z, y, x order).
    ndim : int
        The image's number of dimensions.

    Raises
    ------
    TypeError
        For a value that is not a number or a sequence of numbers.
    ValueError
        For a side that is not positive and finite, or a sequence whose length
        is not `ndim`.
    """
    value = _scalar(voxel_size)
    if isinstance(value, (numbers.Real, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        sides = [value] * ndim
    elif isinstance(value, (str, bytes, bool, np.bool_)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be a number or one number per axis, got {type(value).__name__} {value!r}")
    else:
        sides = list(value)
        if len(sides) != ndim:
            raise ValueError(f"{name} must give one side per axis of the {ndim}-D image, got {len(sides)}: {value!r}")
    checked = []
    for side in sides:
        side = _scalar(side)
        if isinstance(side, (bool, np.bool_)) or not isinstance(side, (numbers.Real, np.integer, np.floating)):
            raise TypeError(f"{name} must hold numbers, got {type(side).__name__} {side!r}")
        if not (math.isfinite(float(side)) and float(side) > 0):
            raise ValueError(f"{name} must be positive and finite, got {side!r}")
        checked.append(float(side))
    return tuple(checked)


# A distance given in the voxel size's unit, divided by a voxel side, may
# fall a rounding error short of the whole number of voxels meant
# (0.3 / 0.1 = 2.9999999999999996); it is read this much longer.
_ROUNDING = 1e-9


def in_voxels(distance: float, side: float) -> float:
    """A distance in the voxel size's unit as a number of voxel sides, read
    a rounding error long, so that floor() gives the whole voxels meant."""
    return distance / side * (1 + _ROUNDING) if side != 1.0 else distance
