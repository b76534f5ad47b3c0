"""Memory of one call, from the kernel's resident-size marks of the process
(Linux). Measured in a fresh process, one call each, so that nothing the
benchmark allocated before raises the peak:

    # in the child
    from lithodev.memory import resetPeak, resident
    before = resident()
    resetPeak()
    call()
    print(json.dumps({"peak": resident("VmHWM") - before}))

    # in the benchmark
    report = childReport(CHILD)
"""

import json
import subprocess
import sys


def resident(field="VmRSS"):
    """Bytes of a size field of /proc/self/status: "VmRSS" the resident
    size now, "VmHWM" its peak since the start or the last resetPeak()."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} missing from /proc/self/status")


def resetPeak():
    """Starts the peak resident size ("VmHWM") afresh at the current size."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def childReport(script, *arguments, cwd=None, env=None):
    """Runs `script` with `arguments` in a fresh interpreter and returns what
    it printed as JSON on its last line."""
    output = subprocess.run([sys.executable, "-c", script, *arguments], check=True, capture_output=True,
                            text=True, cwd=cwd, env=env).stdout
    return json.loads(output.strip().splitlines()[-1])
