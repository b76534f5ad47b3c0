"""The parser of the command line, its help, the scheduler, and ``main``: one
line on standard error and an exit status for every ending."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import sys
import traceback
import warnings
from typing import Any, Callable, Dict, Iterator, Optional, Sequence

from . import registry
from .common import (PLOT_SUFFIXES, UsageError, check_inputs, check_output, dask_options, default_output,
                     input_options, output_options, run_options)
from .progress import Progress

PROG = "lithokit"


class _Parser(argparse.ArgumentParser):
    """Errors as one line naming the command, instead of usage and error."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _Formatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog: str) -> None:
        super().__init__(prog, max_help_position=30, width=100)


def build_parser() -> argparse.ArgumentParser:
    """The parser of the ``lithokit`` command line: a subcommand for each
    registered command, with the shared option groups around its own."""
    parser = _Parser(prog=PROG, formatter_class=_Formatter,
                     description="Measurements of micro-CT images and meshes from files: porosity maps, "
                                 "two-point statistics, representative volumes, curvatures.")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_Parser)
    for command in registry.COMMANDS:
        sub = commands.add_parser(command.name, help=command.help, description=command.help,
                                  formatter_class=_Formatter)
        input_options(sub, command.reads)
        command.add_options(sub.add_argument_group(f"{command.name} options"))
        output_options(sub, command)
        image = command.reads == "image"
        run_options(sub, threads=image)
        if image:
            dask_options(sub)
    parser.epilog = _every_option(commands)
    parser.commands = commands  # type: ignore[attr-defined]
    return parser


def _every_option(commands: Any) -> str:
    """The options of every command with their defaults, for the top-level help:
    each shared group once, naming the commands that take it, then each
    command's own group."""
    groups: Dict[Any, Any] = {}
    for name, sub in commands.choices.items():
        for group in sub._action_groups:
            actions = [action for action in group._group_actions if not isinstance(action, argparse._HelpAction)]
            if actions:
                key = (group.title, tuple(action.dest for action in actions), tuple(a.help for a in actions))
                groups.setdefault(key, (group.title, actions, []))[2].append(name)
    formatter = _Formatter(PROG)
    # Shared groups first.
    for title, actions, users in sorted(groups.values(), key=lambda group: len(group[2]) == 1):
        formatter.start_section(title if title.endswith(" options") else f"{title}: {', '.join(users)}")
        formatter.add_arguments(actions)
        formatter.end_section()
    return ("every command's options (each also in lithokit COMMAND --help):\n\n" + formatter.format_help()
            + "\nexample: lithokit s2 scan.tif --max-distance 20 --plot s2.png")


def _version() -> str:
    from .. import __version__

    return __version__


# The libraries whose log lines reach the user only with --verbose.
_LOGGERS = ("tifffile", "distributed", "bokeh", "tornado", "asyncio")


@contextlib.contextmanager
def _library_logs(verbose: bool, prefix: str) -> Iterator[None]:
    """The libraries' log lines silenced, or shown one a line after the prefix
    with --verbose; as they were afterwards."""
    loggers = [logging.getLogger(name) for name in _LOGGERS]
    saved = [(logger.level, logger.propagate, list(logger.handlers)) for logger in loggers]
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{prefix}: %(name)s: %(message)s"))
    for logger in loggers:
        if verbose:
            logger.setLevel(logging.INFO)
            logger.handlers = [handler]
        else:
            logger.setLevel(logging.CRITICAL + 1)
            logger.handlers = [logging.NullHandler()]
        logger.propagate = False
    try:
        yield
    finally:
        for logger, (level, propagate, handlers) in zip(loggers, saved):
            logger.setLevel(level)
            logger.propagate = propagate
            logger.handlers = handlers


@contextlib.contextmanager
def _scheduler(address: Optional[str], threads: int, quiet: bool, prefix: str, verbose: bool = False) \
        -> Iterator[None]:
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
    environment = dict(os.environ)

    def restore() -> None:
        os.environ.clear()
        os.environ.update(environment)

    with contextlib.ExitStack() as stack:
        # distributed sets thread counts (OMP_NUM_THREADS=1 ...) in this
        # process's environment for its workers; they leave with the cluster.
        stack.callback(restore)
        if not verbose:
            # distributed's own warnings (slow scratch folders, ports taken)
            # are its log lines by another route.
            stack.enter_context(warnings.catch_warnings())
            warnings.filterwarnings("ignore", module=r"distributed(\.|$)")
        if workers:
            cores = os.cpu_count() or 1
            per_worker = threads if threads else max(1, cores // workers)
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=workers, threads_per_worker=per_worker, processes=True, dashboard_address=":0",
                silence_logs=logging.INFO if verbose else logging.CRITICAL + 1))
            client = stack.enter_context(distributed.Client(cluster))
        else:
            try:
                client = stack.enter_context(distributed.Client(address, timeout="10s"))
            except OSError as error:
                raise UsageError(f"--scheduler {address}: cannot reach the scheduler ({error})") from None
        if not quiet:
            print(f"{prefix}: Dask dashboard: {client.dashboard_link}", file=sys.stderr, flush=True)
        yield


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _warning_printer(prefix: str) -> Callable[..., None]:
    """A replacement of warnings.showwarning that prints one line, each text
    once: a lazy map warns when computed of what its command's sample
    porosity warned already."""
    shown = set()

    def show(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
        text = f"{prefix}: warning: {_one_line(message)}"
        if text not in shown:
            shown.add(text)
            print(text, file=sys.stderr)

    return show


def _traceback(verbose: bool) -> None:
    if verbose:
        traceback.print_exc(file=sys.stderr)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name; ``sys.argv[1:]`` by default.
    """
    parser = build_parser()
    arguments, unknown = parser.parse_known_args(argv)
    if unknown:
        # Reported by the command whose options they are not, as its other errors.
        parser.commands.choices[arguments.command].error(f"unrecognized arguments: {' '.join(unknown)}")
    command = next(command for command in registry.COMMANDS if command.name == arguments.command)
    prefix = f"{PROG} {command.name}"
    if arguments.output is None:
        arguments.output = default_output(arguments, command)
    try:
        with warnings.catch_warnings():
            # The measurements' warnings concern the user's data; the libraries'
            # deprecations concern no one running the command.
            warnings.simplefilter("default")
            warnings.simplefilter("ignore", DeprecationWarning)
            warnings.simplefilter("ignore", PendingDeprecationWarning)
            warnings.showwarning = _warning_printer(prefix)
            inputs = check_inputs(arguments, command.reads)
            check_output(arguments.output, command.writes.suffixes, "--output", inputs=inputs, force=arguments.force)
            if arguments.plot is not None:
                check_output(arguments.plot, PLOT_SUFFIXES, "--plot", inputs=inputs, force=arguments.force)
            progress = Progress(command.name, enabled=False if arguments.quiet else None)
            with _library_logs(arguments.verbose, prefix), \
                    _scheduler(getattr(arguments, "scheduler", None), getattr(arguments, "threads", 0),
                               arguments.quiet, prefix, arguments.verbose), \
                    progress:
                result = command.run(arguments, progress)
                progress.stage(f"{command.name} writing {arguments.output}")
                written = command.writes.write(arguments.output, result)
                if arguments.plot:
                    command.plot(arguments, result)
                note = command.note(arguments, result) if command.note else None
    except KeyboardInterrupt:
        print(f"{prefix}: interrupted", file=sys.stderr)
        return 130
    except MemoryError as error:
        _traceback(arguments.verbose)
        print(f"{prefix}: error: not enough memory{f' ({_one_line(error)})' if str(error) else ''}", file=sys.stderr)
        return 1
    except (UsageError, ValueError, TypeError, OSError, ImportError) as error:
        _traceback(arguments.verbose)
        print(f"{prefix}: error: {_one_line(error)}", file=sys.stderr)
        return 1
    except Exception as error:
        # A library's own exception that no reader turned into a message.
        _traceback(arguments.verbose)
        print(f"{prefix}: error: {type(error).__name__}: {_one_line(error)}"
              f"{'' if arguments.verbose else ' (--verbose shows where)'}", file=sys.stderr)
        return 1
    if not arguments.quiet and str(arguments.output) != "-":
        print(f"{prefix}: wrote {arguments.output} ({written}{f'; {note}' if note else ''})", file=sys.stderr)
    return 0
