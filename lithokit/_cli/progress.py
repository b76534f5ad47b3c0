"""A one-line progress bar on standard error for long work, drawn by rich.

rich redraws the bar from its own thread, so it keeps moving while the calling
thread is inside a native call (lithokit's kernels release the interpreter
lock). Nothing is drawn for work that ends within the delay, nor when the
stream is not a terminal; rich is imported only once the bar is shown.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Any, Optional, TextIO


class Progress:
    """Progress of ``total`` steps (``None``: unknown), as a context manager.

    Parameters
    ----------
    label : str
        What is being done, shown before the bar.
    total : int, optional
        The number of steps; ``None`` shows a pulsing bar and the time so far.
        It may be set later, once known.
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
        self.done = 0
        self._total = total
        self._stream = sys.stderr if stream is None else stream
        if enabled is None:
            isatty = getattr(self._stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self._enabled = enabled
        self._delay = delay
        self._interval = interval
        # Guards the bar's start on the timer's thread against the caller's
        # updates and its end.
        self._lock = threading.Lock()
        self._timer: Optional[threading.Timer] = None
        self._bar: Any = None
        self._task: Any = None
        self._ended = False
        self._started = 0.0

    def __enter__(self) -> "Progress":
        self._started = time.monotonic()
        if self._enabled:
            self._timer = threading.Timer(self._delay, self._show)
            self._timer.daemon = True
            self._timer.start()
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if self._timer is not None:
            self._timer.cancel()
        with self._lock:
            self._ended = True
            if self._bar is None:
                return
            if kind is None and self._total is None:
                # Finished work of unknown length ends as a full bar; an
                # interrupted bar stays as it was.
                self._bar.update(self._task, total=1, completed=1)
            self._bar.stop()

    @property
    def enabled(self) -> bool:
        """Whether the bar is drawn at all."""
        return self._enabled

    @property
    def total(self) -> Optional[int]:
        """The number of steps, or None while unknown."""
        return self._total

    @total.setter
    def total(self, value: Optional[int]) -> None:
        with self._lock:
            self._total = value
            self._update()

    def stage(self, label: str) -> None:
        """Starts a new stage of unknown length under `label` (writing the
        output after the measurement), shown as a pulsing bar."""
        with self._lock:
            self.label = label
            self.done = 0
            self._total = None
            if self._bar is not None:
                self._bar.update(self._task, description=label)
            self._update()

    def advance(self, steps: int = 1) -> None:
        """Counts ``steps`` more steps as done."""
        with self._lock:
            self.done += steps
            self._update()

    def _counts(self) -> str:
        return f" {self.done}/{self._total}" if self._total else ""

    def _update(self) -> None:
        if self._bar is not None:
            self._bar.update(self._task, total=self._total, completed=self.done, counts=self._counts())

    def _show(self) -> None:
        from rich.console import Console
        from rich.progress import BarColumn, TaskProgressColumn, TextColumn, TimeElapsedColumn
        from rich.progress import Progress as Bar

        with self._lock:
            if self._ended:
                return
            # Whether to draw was decided above: rich is not to second-guess
            # it from FORCE_COLOR or TTY_COMPATIBLE. Lines written to standard
            # error meanwhile (warnings) go above the bar, standard output
            # (a table written with -o -) is left alone.
            console = Console(file=self._stream, force_terminal=True, soft_wrap=True)
            self._bar = Bar(TextColumn("{task.description}", markup=False), BarColumn(bar_width=30),
                            TaskProgressColumn("[progress.percentage]{task.percentage:>3.0f}%{task.fields[counts]}"),
                            TimeElapsedColumn(), console=console, get_time=time.monotonic,
                            refresh_per_second=1 / self._interval, redirect_stdout=False,
                            redirect_stderr=self._stream is sys.stderr)
            self._task = self._bar.add_task(self.label, start=False, total=self._total, completed=self.done,
                                            counts=self._counts())
            # The time shown counts from the start of the work, not of the bar.
            self._bar.tasks[0].start_time = self._started
            self._bar.start()
