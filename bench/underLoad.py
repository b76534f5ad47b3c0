"""Every parallel path of lithoscope and lithokit beside other busy processes.

For k = 0, 4, 8 and 12 other processes that each keep one core busy
(`while True: pass`, k capped below the core count), every path is timed at
threadCount 0 (the default team), 4, 8 and the core count in the user's
default environment (OMP_WAIT_POLICY and GOMP_SPINCOUNT removed), and at
threadCount 0 with OMP_WAIT_POLICY=passive. Paths without a thread argument
(porosityFieldBinary, computeCurvatures, lithokit.curvatures) get their
explicit teams from OMP_NUM_THREADS.

Each environment is a child process that answers one timed call at a time
(right after an untimed one, then 30 ms of rest, so that its threads no
longer spin when another child is timed); the calls of all children are
interleaved by lithodev's side-by-side timer
(a warm-up call each, then --rounds rounds in a shuffled order), so that a
noisy moment of the shared machine falls on all of them alike. The table
gives min / median in ms, then the default team's minimum over passive
waiting's and over the best explicit team's (targets: 1.25 and 1.5).

--build LABEL=DIR (repeatable) times the module found in DIR (put first on
the children's path) beside the installed one, in the same rounds.

    python bench/underLoad.py [--loads 0,4,8,12] [--rounds K] [--paths a,b] [--build before=DIR]
"""

import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from lithodev.timing import sideBySide

FFT_SETUP = ("from lithodev.correlation import fftCorrelationTable, shellGeometry\n"
             "field = rng.random(({side},) * 3, dtype=np.float32); geometry = shellGeometry({rows})")

# Each path: how its inputs are made (once per child) and its call, given
# `threads` (None: the default team of the child).
PATHS = {
    "correlation 0/1 (bit planes)": (
        "field = (rng.random((128,) * 3) < 0.4).astype(np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    "correlation 8-bit step 3 (integer products)": (
        "field = rng.integers(0, 256, (128,) * 3).astype(np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 3, threads)", True),
    "correlation float step 3 (float blocks)": (
        "field = rng.random((128,) * 3, dtype=np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 3, threads)", True),
    "correlation 8-bit step 1 (transform)": (
        "field = rng.integers(0, 256, (128,) * 3).astype(np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    "correlation 16-bit 128³ N=100 (rounded products)": (
        "field = rng.integers(0, 65536, (128,) * 3).astype(np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    "correlation float 128³ N=100 (float blocks)": (
        "field = rng.random((128,) * 3, dtype=np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    "correlation float 192³ N=100 (float blocks)": (
        "field = rng.random((192,) * 3, dtype=np.float32); output = np.zeros((100, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    "correlation 0/1 256³ N=1000 (bit planes)": (
        "field = (rng.random((256,) * 3) < 0.4).astype(np.float32); output = np.zeros((1000, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    "correlation 0/1 256³ N=3000 (bit planes)": (
        "field = (rng.random((256,) * 3) < 0.4).astype(np.float32); output = np.zeros((3000, 2))",
        "lithoscope.computeCorrelationFunction(field, output, 1, threads)", True),
    # The FFT peer of the correlation rows (its cost depends on the shape and
    # N alone): scipy.fft on all workers, whatever the team columns say.
    "correlation peer scipy.fft 128³ N=100": (
        FFT_SETUP.format(side=128, rows=100), "fftCorrelationTable(field, 100, geometry)", False),
    "correlation peer scipy.fft 192³ N=100": (
        FFT_SETUP.format(side=192, rows=100), "fftCorrelationTable(field, 100, geometry)", False),
    "correlation peer scipy.fft 256³ N=1000": (
        FFT_SETUP.format(side=256, rows=1000), "fftCorrelationTable(field, 1000, geometry)", False),
    "correlation peer scipy.fft 256³ N=3000": (
        FFT_SETUP.format(side=256, rows=3000), "fftCorrelationTable(field, 3000, geometry)", False),
    "porosityFieldBinary dense 160³ (summed tables)": (
        "image = rng.integers(0, 256, (160,) * 3, dtype=np.uint8)\n"
        "points = np.stack(np.meshgrid(*[np.arange(160, dtype=np.int32)] * 3, indexing='ij'), -1).reshape(-1, 3)\n"
        "halves = np.full(len(points), 8, np.int32); porosity = np.zeros(len(points), np.float32)",
        "lithoscope.porosityFieldBinary(image, points, halves, porosity)", False),
    "porosityFieldBinary 300 points (direct)": (
        "image = rng.integers(0, 256, (256,) * 3, dtype=np.uint8)\n"
        "points = rng.integers(0, 256, (300, 3)).astype(np.int32)\n"
        "halves = np.full(300, 20, np.int32); porosity = np.zeros(300, np.float32)",
        "lithoscope.porosityFieldBinary(image, points, halves, porosity)", False),
    "computeCurvatures torus 240k faces": (
        "faces, vertices = torus(400, 300); faces = faces.astype(np.uint32)",
        "lithoscope.computeCurvatures(faces, vertices)", False),
    "lithokit.two_point_probability 256³ r 10": (
        "image = spheres(256)", "lithokit.two_point_probability(image, 1, 10, threads=threads)", True),
    "lithokit.lineal_path 256³ axis 0 to 10": (
        "image = spheres(256)", "lithokit.lineal_path(image, 1, 0, 10, threads=threads)", True),
    "lithokit.chord_lengths 256³ axis 0": (
        "image = spheres(256)", "lithokit.chord_lengths(image, 1, 0, threads=threads)", True),
    "lithokit.porosity_map 256³ half-size 8": (
        "image = percent(256)", "lithokit.porosity_map(image, 8, threads=threads)", True),
    "lithokit.local_porosity 256³ 1000 × 3 sizes": (
        "image = percent(256)", "lithokit.local_porosity(image, [4, 8, 16], count=1000, threads=threads)", True),
    "lithokit.curvatures torus 240k faces": (
        "faces, vertices = torus(400, 300)", "lithokit.curvatures(faces, vertices)", False),
}

# A child: makes a path's inputs on its first call, then answers each request
# (a path and a thread count) with the seconds of one call, timed right after
# an untimed one, as in a loop of calls: the team is awake, as a user's loop
# finds it.
SERVER = r"""
import json, sys, time
import numpy as np
import lithokit, lithoscope
from lithodev.meshes import torus as _torus
paths = json.loads(sys.argv[1])
images = {}

def spheres(size):
    if ("spheres", size) not in images:
        import scipy.ndimage
        seeds = np.random.default_rng(1).random((size,) * 3) < 0.002
        images["spheres", size] = (scipy.ndimage.distance_transform_edt(~seeds) > 4).astype(np.uint8)
    return images["spheres", size]

def percent(size):
    if ("percent", size) not in images:
        images["percent", size] = np.random.default_rng(2).integers(0, 101, (size,) * 3, dtype=np.uint8)
    return images["percent", size]

torus = _torus

prepared = {}
for line in sys.stdin:
    name, threads = json.loads(line)
    if name not in prepared:
        scope = {"np": np, "rng": np.random.default_rng(0), "lithokit": lithokit, "lithoscope": lithoscope,
                 "spheres": spheres, "percent": percent, "torus": torus}
        exec(paths[name][0], scope)
        prepared[name] = scope
    scope = prepared[name]
    scope["threads"] = threads
    call = compile(paths[name][1], name, "eval")
    eval(call, scope)
    start = time.perf_counter()
    eval(call, scope)
    print(json.dumps(time.perf_counter() - start), flush=True)
"""


SETTLE = 0.03


def endWithParent():
    """In a child before it runs: the kernel ends it when the bench ends,
    however the bench ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def defaultEnvironment(**settings):
    """This process's environment as a user's shell has it (no OpenMP wait
    settings), with `settings` added."""
    environment = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    environment.pop("OMP_NUM_THREADS", None)
    environment.setdefault("OPENBLAS_NUM_THREADS", "1")
    environment.update(settings)
    return environment


class Server:
    def __init__(self, environment, paths):
        self.process = subprocess.Popen([sys.executable, "-c", SERVER, json.dumps(paths)], env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        cwd=tempfile.gettempdir(), preexec_fn=endWithParent)

    def call(self, name, threads):
        self.process.stdin.write(json.dumps([name, threads]) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"the child timing {name!r} ended (status {self.process.wait()})")
        # Spinning OpenMP threads of this child (libgomp's, for several
        # milliseconds after a call) must not load the next child's call.
        time.sleep(SETTLE)
        return json.loads(answer)

    def end(self):
        self.process.stdin.close()
        self.process.wait()


def startLoad(k):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=endWithParent)
            for _ in range(k)]


def endAll(processes):
    for process in processes:
        if process.poll() is None:
            process.kill()
    for process in processes:
        process.wait()


def raiseExit(signum, frame):
    raise SystemExit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--loads", default="0,4,8,12")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--paths", default="", help="substrings of the path names to time (default: all)")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=DIR")
    arguments = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    loads = sorted({min(int(k), cores - 1) for k in arguments.loads.split(",")})
    wanted = [s.strip() for s in arguments.paths.split(",") if s.strip()]
    paths = {name: path for name, path in PATHS.items() if not wanted or any(s in name for s in wanted)}
    teams = sorted({4, 8, cores} - {0})
    builds = [("", "")] + [tuple(b.split("=", 1)) for b in arguments.build]

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raiseExit)
    owned = []
    try:
        # One child per environment and team, so that no child changes its
        # team between calls (libgomp would end and start threads).
        servers = {}
        for label, directory in builds:
            extra = {"PYTHONPATH": os.pathsep.join(filter(None, [directory, os.environ.get("PYTHONPATH")]))} \
                if directory else {}
            servers[label, "default"] = Server(defaultEnvironment(**extra), paths)
            servers[label, "passive"] = Server(defaultEnvironment(OMP_WAIT_POLICY="passive", **extra), paths)
            for team in teams:
                servers[label, team] = Server(defaultEnvironment(OMP_NUM_THREADS=str(team), **extra), paths)
        owned = [server.process for server in servers.values()]

        def variants(label, threadArgument):
            """(variant, child, thread argument) of each column."""
            yield "default", servers[label, "default"], 0 if threadArgument else None
            yield "passive", servers[label, "passive"], 0 if threadArgument else None
            for team in teams:
                yield team, servers[label, team], team if threadArgument else None

        print(f"{cores} cores; rounds {arguments.rounds}; ms, min / median")
        header = "| path | k | build | threadCount 0 | 4 | 8 | " + f"{cores} | passive | 0 / passive | 0 / best team |"
        rows = []
        for k in loads:
            load = startLoad(k)
            owned.extend(load)
            try:
                time.sleep(0.5)
                uptime = open("/proc/loadavg").read().split()[:3]
                for name, (_, _, threadArgument) in paths.items():
                    functions = {}
                    for label, _ in builds:
                        for variant, server, threads in variants(label, threadArgument):
                            functions[label, variant] = (
                                lambda server=server, threads=threads: server.call(name, threads))
                    timings = sideBySide({f"{label}|{variant}": f for (label, variant), f in functions.items()},
                                         rounds=arguments.rounds, warmup=1, selfTimed=True)
                    for label, _ in builds:
                        cell = {variant: timings[f"{label}|{variant}"] for variant, _, _ in variants(label, threadArgument)}
                        text = " | ".join(f"{cell[v].minimum * 1e3:.3g} / {cell[v].median * 1e3:.3g}"
                                          for v in ["default", *teams, "passive"])
                        best = min(cell[team].minimum for team in teams)
                        rows.append(f"| {name} | {k} | {label or 'installed'} | {text} | "
                                    f"{cell['default'].minimum / cell['passive'].minimum:.2f} | "
                                    f"{cell['default'].minimum / best:.2f} |")
                    print(rows[-1] if len(builds) == 1 else "\n".join(rows[-len(builds):]), flush=True)
                print(f"(k = {k}: load average {' '.join(uptime)} as the round started)", flush=True)
            finally:
                endAll(load)
        print("\n" + header + "\n|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        print("\n".join(rows))
        for server in servers.values():
            server.end()
    finally:
        endAll(owned)


if __name__ == "__main__":
    main()
