"""Interrupting a fresh interpreter in the middle of a long call."""

import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

from support.timing import INTERRUPT_LATENCY


@dataclass(frozen=True)
class Interrupted:
    """What the child printed, how it ended, and when SIGINT went out
    (time.monotonic(), comparable with the child's clock)."""

    output: str
    errors: str
    returncode: int
    sent: float


# A child started from a shell's background job inherits SIGINT ignored, and
# Python then installs no handler of its own: every child gets the default one.
_DEFAULT_HANDLER = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def smallTeam():
    """The environment with OpenMP's default team at two threads. A call of a
    fixed size then lasts about as long on 64 cores as on 2, so that a signal
    sent after a fixed delay reaches it while it runs on any machine; it still
    runs on a team."""
    return {**os.environ, "OMP_NUM_THREADS": "2"}


def childCommand(script, *arguments):
    """The command line running `script` with `arguments` in a fresh
    interpreter that turns SIGINT into KeyboardInterrupt."""
    return [sys.executable, "-c", _DEFAULT_HANDLER + script, *arguments]


def interruptChild(script, *arguments, ready, delay, timeout, cwd=None, env=None):
    """Runs `script` with `arguments` in a fresh interpreter, waits for it to
    print the line `ready` (just before its long call), sends it SIGINT
    `delay` seconds later and waits at most `timeout` seconds for its end."""
    child = subprocess.Popen(childCommand(script, *arguments), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=cwd, env=env)
    try:
        assert child.stdout.readline().strip() == ready, child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return Interrupted(output, errors, child.returncode, sent)


def assertStoppedAtOnce(run):
    """The JSON report on the child's last line, once the child has ended
    cleanly, caught the KeyboardInterrupt in its call ("outcome") and caught
    it ("caught", its monotonic clock) within the allowed latency."""
    assert run.returncode == 0, run.errors
    report = json.loads(run.output.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", "the call ended before the interrupt: make it longer"
    assert report["caught"] - run.sent < INTERRUPT_LATENCY
    return report
