"""A one-line progress bar on standard error for long work.

The bar is drawn by a background thread, so it keeps moving while the calling
thread is inside a native call (lithokit's kernels release the interpreter
lock). Nothing is drawn for work that ends within the delay, nor when the
stream is not a terminal.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Optional, TextIO

_WIDTH = 30


class Progress:
    """Progress of ``total`` steps (``None``: unknown), as a context manager.

    Parameters
    ----------
    label : str
        What is being done, shown before the bar.
    total : int, optional
        The number of steps; ``None`` shows elapsed time and a moving marker.
    stream : file, optional
        Where the bar goes; standard error by default.
    enabled : bool, optional
        Draw at all; by default only when ``stream`` is a terminal.
    delay : float
        Seconds of work before the bar first appears.
    interval : float
        Seconds between redraws.

    Examples
    --------
    >>> with Progress("slabs", total=4, enabled=False) as progress:
    ...     for _ in range(4):
    ...         progress.advance()
    """

    def __init__(self, label: str, total: Optional[int] = None, *, stream: Optional[TextIO] = None,
                 enabled: Optional[bool] = None, delay: float = 1.0, interval: float = 0.1) -> None:
        self.label = label
        self.total = total
        self.done = 0
        self._stream = sys.stderr if stream is None else stream
        if enabled is None:
            isatty = getattr(self._stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self._enabled = enabled
        self._delay = delay
        self._interval = interval
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        self._started = 0.0
        self._drawn = False
        self._widest = 0

    def __enter__(self) -> "Progress":
        self._started = time.monotonic()
        if self._enabled:
            self._thread = threading.Thread(target=self._run, name="lithokit-progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, kind, value, traceback) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self._lock:
            if self._drawn:
                # A finished bar stays on its line; an interrupted one is cut short.
                self._draw(final=kind is None)
                self._stream.write("\n")
                self._stream.flush()

    @property
    def enabled(self) -> bool:
        """Whether the bar is drawn at all."""
        return self._enabled

    def advance(self, steps: int = 1) -> None:
        """Counts ``steps`` more steps as done."""
        with self._lock:
            self.done += steps

    def _run(self) -> None:
        if self._stop.wait(self._delay):
            return
        while True:
            with self._lock:
                self._draw(final=False)
                self._drawn = True
            if self._stop.wait(self._interval):
                return

    def _draw(self, final: bool) -> None:
        elapsed = time.monotonic() - self._started
        if self.total:
            done = min(self.done, self.total)
            filled = _WIDTH * done // self.total
            bar = "#" * filled + "." * (_WIDTH - filled)
            line = f"{self.label} [{bar}] {100 * done // self.total:3d}% {done}/{self.total} {elapsed:.1f} s"
        elif final:
            line = f"{self.label} [{'#' * _WIDTH}] {elapsed:.1f} s"
        else:
            marker = int(elapsed / self._interval) % (2 * _WIDTH - 2)
            position = marker if marker < _WIDTH else 2 * _WIDTH - 2 - marker
            bar = "." * position + "#" + "." * (_WIDTH - 1 - position)
            line = f"{self.label} [{bar}] {elapsed:.1f} s"
        # Padding clears what a longer earlier line left behind.
        self._widest = max(self._widest, len(line))
        self._stream.write("\r" + line.ljust(self._widest))
        self._stream.flush()
