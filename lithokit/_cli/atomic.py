"""Outputs that appear whole or not at all: each is written under a temporary
name beside its destination and moved into place only once complete, so an
error or Ctrl-C at any moment leaves the destination as it was."""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import signal
import tempfile
import threading
import uuid
from typing import Any, Iterator, List

# Outputs that are folders rather than files.
_FOLDER_SUFFIXES = (".zarr",)


@contextlib.contextmanager
def interrupts_deferred() -> Iterator[None]:
    """A block that Ctrl-C does not cut short: an interrupt that arrives in it
    reaches the handler it would have reached once the block ends. Off the
    main thread, where no signal arrives, and where Ctrl-C is ignored (a job
    started in the background), the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    if not callable(previous):
        yield
        return
    received: List[Any] = []
    signal.signal(signal.SIGINT, lambda number, frame: received.append(frame))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if received:
        previous(signal.SIGINT, received[0])


def _default_mode(folder: bool) -> int:
    """The permissions a file (or folder) created now would get."""
    umask = os.umask(0)
    os.umask(umask)
    return (0o777 if folder else 0o666) & ~umask


def _remove(path: pathlib.Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def _move_into_place(written: pathlib.Path, path: pathlib.Path, folder: bool) -> None:
    """Renames `written` to `path`; an old output at `path` goes only once the new
    one is in place (a rename replaces a file at once, a folder needs two)."""
    with interrupts_deferred():
        if not folder and not path.is_dir():
            os.replace(written, path)
            return
        old = None
        if path.exists() or path.is_symlink():
            old = path.with_name(f".{path.name}.{uuid.uuid4().hex}.old")
            os.replace(path, old)
        try:
            os.replace(written, path)
        except BaseException:
            if old is not None:
                os.replace(old, path)
            raise
        if old is not None:
            _remove(old)


@contextlib.contextmanager
def replacing(path: pathlib.Path) -> Iterator[pathlib.Path]:
    """A temporary path beside `path`, ending in the same suffix (writers that
    choose a format by it choose the same), for the block to write into; moved
    onto `path` when the block ends, removed when it raises (Ctrl-C too).

    A ``.zarr`` output is a folder: the temporary path is an empty folder."""
    path = pathlib.Path(path)
    folder = path.suffix.lower() in _FOLDER_SUFFIXES
    prefix, suffix = f".{path.stem}.", f".partial{path.suffix}"
    try:
        with interrupts_deferred():
            if folder:
                temporary = pathlib.Path(tempfile.mkdtemp(prefix=prefix, suffix=suffix, dir=path.parent))
            else:
                handle, name = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=path.parent)
                os.close(handle)
                temporary = pathlib.Path(name)
    except OSError as error:
        raise _cannot_write(path, error) from None
    try:
        os.chmod(temporary, _default_mode(folder))
        yield temporary
        _move_into_place(temporary, path, folder)
    except NotWritten:
        # Another output written in the block, already named.
        raise
    except OSError as error:
        # Named after the output, not the temporary the user never sees.
        raise _cannot_write(path, error) from None
    finally:
        with interrupts_deferred():
            _remove(temporary)


class NotWritten(OSError):
    """An output that could not be written, named in the message."""


def _cannot_write(path: pathlib.Path, error: OSError) -> OSError:
    return NotWritten(f"{path}: cannot be written ({error.strerror or error})")
