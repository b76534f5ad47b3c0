"""Argument checks shared by lithokit's public functions.

Every check names the argument it refuses, raises TypeError for a value of
the wrong kind and ValueError for a value of the right kind out of range, and
never copies or writes the caller's arrays (a label image of non-native byte
order is the one exception: the native kernels read native integers only).
"""

from __future__ import annotations

import numbers
import operator
import sys
import warnings
from typing import Any, Optional, Tuple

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
            f"{name} must be an integer or bool array of labels, got dtype {array.dtype}; "
            f"segment a grey-level image first (e.g. {name} > threshold)"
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
    """None, or the mask as a bool ndarray of the image's shape, read in place.

    Raises
    ------
    TypeError
        For a mask whose dtype is not bool.
    ValueError
        For a mask of another shape.
    """
    if mask is None:
        return None
    array = mask if isinstance(mask, np.ndarray) else np.asarray(mask)
    if array.dtype != np.bool_:
        raise TypeError(f"{name} must be a bool array (True inside the sample), got dtype {array.dtype}")
    if array.shape != tuple(shape):
        raise ValueError(
            f"{name} must have the image's shape {_shape_text(tuple(shape))}, got shape {_shape_text(array.shape)}"
        )
    return array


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

    An in-memory image comes back as :func:`check_label_image` gives it and
    the mask as :func:`check_mask` does. A Dask image and its mask (a Dask
    array, an ndarray or None) come back as they were given, checked on
    stand-ins of their shapes and dtypes that read no voxel; the blocks bring
    each window of labels to native byte order.
    """
    if is_dask_array(image):
        labels = check_label_image(_stand_in(image))
        check_mask(_stand_in(mask), labels.shape)
        return image, mask
    labels = check_label_image(image)
    return labels, check_mask(mask, labels.shape)


def _integer(value: Any, name: str) -> int:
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


def check_threads(threads: Any, name: str = "threads") -> int:
    """The thread count as a Python int, 0 meaning every core.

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
    return value


def check_phase(phase: Any, dtype: np.dtype, name: str = "phase") -> Tuple[bool, int]:
    """(representable, value): whether the phase label can occur in an
    image of `dtype` at all, and its value as a Python int.

    Raises
    ------
    TypeError
        For a phase that is not an integer (True and False count as 1 and 0).
    """
    if isinstance(phase, (bool, np.bool_)):
        value = int(phase)
    else:
        value = _integer(phase, name)
    if dtype == np.bool_:
        return value in (0, 1), value
    info = np.iinfo(dtype)
    return info.min <= value <= info.max, value


def warn_absent_phase(phase: int, masked: bool, name: str = "image", stacklevel: int = 3) -> None:
    """Warns that the measured phase has no voxel (inside the mask)."""
    where = f"{name} inside mask" if masked else name
    warnings.warn(f"phase {phase} does not occur in {where}; every phase count is 0", RuntimeWarning, stacklevel=stacklevel)


def check_distance(
    value: Any, limit: float, limit_text: str, name: str = "max_distance", integer: bool = False
) -> float:
    """A finite distance in 0 … limit, as a float (an int when `integer`).

    Parameters
    ----------
    value
        The distance given.
    limit : float
        The largest distance allowed.
    limit_text : str
        What the limit is, for the message (e.g. "the image's extent along axis 0 minus 1").
    name : str
        The argument's name in messages.
    integer : bool
        Whether only integers are accepted.

    Raises
    ------
    TypeError
        For a non-number, or a non-integer when `integer`.
    ValueError
        For a negative, non-finite or too large distance.
    """
    if integer:
        number: float = _integer(value, name)
    else:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.integer, np.floating)):
            raise TypeError(f"{name} must be a number, got {type(value).__name__} {value!r}")
        number = float(value)
        if not np.isfinite(number):
            raise ValueError(f"{name} must be finite, got {number}")
    if number < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    if number > limit:
        raise ValueError(f"{name} {value} lies beyond the image: at most {limit_text}, {limit:g}")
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


# Phases of several labels and voxel sizes (distance maps and thickness).


def check_phases(phase: Any, dtype: np.dtype, name: str = "phase") -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
    """(labels, occurring): the phase's labels as Python ints, one label or
    a sequence of labels counted as one phase, and those of them that can
    occur in an image of `dtype`.

    Raises
    ------
    TypeError
        For a label that is not an integer (True and False count as 1 and 0).
    ValueError
        For an empty sequence.
    """
    labels = tuple(phase) if isinstance(phase, (list, tuple, np.ndarray)) else (phase,)
    if not labels:
        raise ValueError(f"{name} must be a label or a non-empty sequence of labels")
    checked = [check_phase(label, dtype, name) for label in labels]
    values = tuple(value for _, value in checked)
    return values, tuple(value for occurs, value in checked if occurs)


def check_voxel_size(voxel_size: Any, ndim: int, name: str = "voxel_size") -> Tuple[float, ...]:
    """The voxel size per axis, as floats: one number for every axis or one
    per axis.

    Raises
    ------
    TypeError
        For a value that is not a number.
    ValueError
        For a size that is not finite and positive, or a sequence of another
        length than the image's number of axes.
    """
    sizes = tuple(voxel_size) if isinstance(voxel_size, (list, tuple, np.ndarray)) else (voxel_size,) * ndim
    if len(sizes) != ndim:
        raise ValueError(f"{name} must be one number or {ndim} numbers (one per axis), got {len(sizes)}")
    checked = []
    for size in sizes:
        if isinstance(size, (bool, np.bool_)) or not isinstance(size, (numbers.Real, np.integer, np.floating)):
            raise TypeError(f"{name} must be a number or a sequence of numbers, got {type(size).__name__} {size!r}")
        value = float(size)
        if not (np.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be finite and positive, got {value}")
        checked.append(value)
    return tuple(checked)
