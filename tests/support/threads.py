"""Whether repeating a native call starts new threads (Linux: /proc/self/task)."""

import os
import subprocess
import sys
import tempfile

AVAILABLE = os.path.isdir("/proc/self/task")

_CHILD = """
import os, sys
import numpy as np
exec(sys.argv[1])
call = sys.argv[2]
exec(call)
before = set(os.listdir("/proc/self/task"))
for _ in range(3):
    exec(call)
print(len(set(os.listdir("/proc/self/task")) - before))
"""


def threadsStartedByRepeats(setup, call):
    """The threads of a fresh interpreter after three repeats of `call` that
    were not there after its first (`setup` runs once before it). The OpenMP
    run time keeps a pool of threads for the next team, ends those a smaller
    team leaves idle and starts new ones for a larger team, so a call whose
    parallel regions differ in size starts threads every time it runs."""
    result = subprocess.run([sys.executable, "-c", _CHILD, setup, call], capture_output=True, text=True,
                            cwd=tempfile.gettempdir(), timeout=300)
    assert result.returncode == 0, result.stderr
    return int(result.stdout.strip())
