"""Maps of a measurement on a scan's grid that carry where they lie on it:
the window's half-size and side, the step, the scan's voxel size, the origin
and spacing of the points, as array metadata written with the map (Zarr
attributes here, TIFF tags by the command line). Shared by every family whose
result is a map.
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Optional, Tuple

import numpy as np

from ._blocks import dask_array
from ._checks import check_voxel_size, is_dask_array


def field_metadata(voxel_size: Tuple[float, ...], values: str) -> dict:
    """Where a map of one value per voxel lies on its scan (step 1, origin at
    voxel 0, spacing the voxel size), and what its `values` are."""
    return {
        "step": 1,
        "scan_voxel_size": [float(side) for side in voxel_size],
        "origin": [0.0] * len(voxel_size),
        "spacing": [float(side) for side in voxel_size],
        "values": values,
    }


def map_metadata(half_size: int, step: int, voxel_size: Tuple[float, ...]) -> dict:
    """Where a porosity map lies on its scan, as its files record it: the
    window's half-size and side and the step in voxels, the scan's voxel size,
    the position of map point 0 (the origin) and the spacing of the map's
    points, both in the voxel size's unit, axes as the scan's."""
    return {
        "half_size": int(half_size),
        "window_side": 2 * int(half_size) + 1,
        "step": int(step),
        "scan_voxel_size": [float(side) for side in voxel_size],
        "origin": [0.0] * len(voxel_size),
        "spacing": [float(side) * step for side in voxel_size],
        "values": "local porosity, percent pore; NaN where a window holds no voxel inside the mask",
    }


class PorosityMap(np.ndarray):
    """A porosity map: a float32 array with where it lies on its scan.

    Point (i, j, k) of the map is the window centred on voxel (i·step, j·step,
    k·step) of the scan, at ``origin + (i, j, k) · spacing`` in the voxel
    size's unit.

    Attributes
    ----------
    metadata : dict
        ``half_size``, ``window_side``, ``step`` (voxels), ``scan_voxel_size``,
        ``origin`` and ``spacing`` (the voxel size's unit), as
        :meth:`to_zarr` and the command line write them.
    """

    metadata: dict

    def __array_finalize__(self, obj: Any) -> None:
        self.metadata = getattr(obj, "metadata", {})

    def __array_wrap__(self, array: np.ndarray, context: Any = None, return_scalar: bool = False) -> Any:
        # A reduction to one number (the map's mean) is a number, not a map.
        if array.ndim == 0:
            return array[()]
        return super().__array_wrap__(array, context, return_scalar)

    def to_zarr(self, path: Any, **kwargs: Any) -> None:
        """Writes the map as a Zarr array with its metadata as attributes
        (``zarr.save_array`` keywords pass through). Needs zarr."""
        _write_zarr_attributes(path, self.metadata, lambda: _zarr().save_array(str(path), np.asarray(self), **kwargs))


def _zarr() -> Any:
    try:
        import zarr
    except ImportError:
        raise ImportError("writing Zarr stores needs zarr, which is not installed: pip install 'lithoscope[io]'") \
            from None
    return zarr


def _write_zarr_attributes(path: Any, metadata: dict, write: Any) -> Any:
    """Runs `write` (which creates the Zarr array at `path`), then records the
    map's metadata as the array's attributes."""
    written = write()
    _zarr().open(str(path), mode="r+").attrs.update(metadata)
    return written


@functools.lru_cache(maxsize=None)
def _lazy_map_class() -> type:
    """The Dask array class of lazy porosity maps, made once dask is in use."""

    class LazyPorosityMap(dask_array().Array):  # type: ignore[misc, name-defined]
        """A lazy porosity map with ``metadata`` whose ``to_zarr`` records it,
        as :class:`PorosityMap`'s. ``compute()`` (and so ``numpy.asarray``)
        and ``to_zarr`` also compute its ``check``, when it has one, and give
        its warning."""

        metadata: dict
        check: Optional[Tuple[Any, Callable[[int], None]]] = None

        def compute(self, **kwargs: Any) -> Any:
            if self.check is None:
                return super().compute(**kwargs)
            import dask

            values, passed = dask.compute(self, self.check[0], **kwargs)
            self._after(passed, 2)
            return values

        def to_zarr(self, url: Any, *args: Any, **kwargs: Any) -> Any:
            store = super().to_zarr
            if self.check is None or not kwargs.get("compute", True) or kwargs.get("return_stored", False):
                return _write_zarr_attributes(url, self.metadata, lambda: store(url, *args, **kwargs))
            import dask

            def write() -> None:
                _, passed = dask.compute(store(url, *args, **{**kwargs, "compute": False}), self.check[0])
                self._after(passed, 4)

            return _write_zarr_attributes(url, self.metadata, write)

        def _after(self, passed: Any, level: int) -> None:
            """Warns unless the check passed, `level` frames above the caller."""
            if not passed and self.check is not None:
                self.check[1](level + 1)

    return LazyPorosityMap


def as_porosity_map(values: Any, half_size: int, step: int, voxel_size: Any = 1.0,
                    check: Optional[Tuple[Any, Callable[[int], None]]] = None) -> Any:
    """`values` (an ndarray or a Dask array of map points) as a porosity map
    carrying its metadata (see :class:`PorosityMap`). A lazy map also carries
    `check`: a lazy bool of the same image, computed with the map, and the
    warning ``warn(stacklevel)`` to give when it is false."""
    metadata = map_metadata(half_size, step, check_voxel_size(voxel_size, values.ndim))
    if is_dask_array(values):
        lazy = _lazy_map_class()(values.dask, values.name, values.chunks, meta=values._meta)
        lazy.metadata = metadata
        lazy.check = check
        return lazy
    result = np.asarray(values).view(PorosityMap)
    result.metadata = metadata
    return result
