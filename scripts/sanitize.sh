#!/usr/bin/env bash
# Builds lithoscope with AddressSanitizer and UndefinedBehaviorSanitizer into a
# virtual environment of its own and runs the whole test suite under them.
# Fails on any sanitizer report, from the test process or from any Python
# process a test starts.
#
# LITHOSCOPE_PYTHON (default: CPython 3.9), LITHOSCOPE_SANITIZE_VENV (default:
# .venv-sanitize) and LITHOSCOPE_NUMPY (default: numpy) choose the interpreter,
# the environment and the NumPy release line; arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"

python=${LITHOSCOPE_PYTHON:-}
if [ -z "$python" ]; then
    python=$(findPython 3.9) || { echo "CPython 3.9 not found" >&2; exit 1; }
fi
venv=${LITHOSCOPE_SANITIZE_VENV:-$root/.venv-sanitize}
build=$venv/build
reports=$venv/reports

# The runtimes the module links against; the interpreter itself is not
# instrumented, so they are preloaded (libasan first, as it demands).
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for runtime in "$asan" "$ubsan"; do
    [ -f "$runtime" ] || {
        echo "sanitizer runtime not found: $runtime (install g++ with libasan and libubsan)" >&2
        exit 1
    }
done

"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q "${LITHOSCOPE_NUMPY:-numpy}" hypothesis

# The build goes through CMake as every other: the target lithoscopeExactness
# adds -ffp-contract=off -fno-fast-math after these flags, so the sanitized
# build keeps the exact floating-point behaviour of the default one.
# RelWithDebInfo (-O2 -g) keeps pybind11 from stripping the module;
# install.strip=false keeps the install step from stripping it too.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# With the test extra and the C++ test drivers, built with the same flags, so
# that the suite finds what it needs; pip builds a local checkout anew on
# every install.
LITHOSCOPE_BUILD_DRIVERS=ON "$venv/bin/python" -m pip install -q \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=install.strip=false \
    --config-settings=build-dir="$build" \
    --config-settings="cmake.define.CMAKE_CXX_FLAGS=$flags" \
    --config-settings=cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "$root[test]"
addDevkit "$venv/bin/python"

# Check that what was installed is what was asked for: every translation unit
# sanitized and without contraction, the module linked to both runtimes and
# carrying its debug information.
"$venv/bin/python" - "$build/compile_commands.json" <<'EOF'
import json, sys
commands = json.load(open(sys.argv[1]))
missing = [entry["file"] for entry in commands
           if not all(flag in entry["command"] for flag in ("-fsanitize=address,undefined", "-ffp-contract=off"))]
if not commands or missing:
    sys.exit("compiled without the sanitizer or exactness flags: %s" % (missing or "no sources"))
EOF
# find_spec locates the module without loading it, which needs the preload.
module=$(cd / && "$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("lithoscope").origin)')
# Read whole before matching: grep -q leaving a pipe early fails it under pipefail.
libraries=$(ldd "$module")
sections=$(readelf -S "$module")
for library in libasan libubsan; do
    [[ $libraries == *"$library"* ]] || { echo "$module is not linked to $library" >&2; exit 1; }
done
[[ $sections == *".debug_info"* ]] || { echo "$module carries no debug information" >&2; exit 1; }

# Every process writes its reports to a file of its own (log_path appends the
# process id), so a report from a child whose exit status a test accepts is
# seen as well. PYTHONMALLOC=malloc gives the interpreter's own small objects
# (bytes, lists handed over as buffers) redzones too. allocator_may_return_null
# lets an allocation beyond the sanitizer's limit fail as it does without it
# (a null pointer, std::bad_alloc), which the tests of exhausted memory expect.
# A test that cannot work under the sanitizers skips when LITHOSCOPE_SANITIZED
# is set, naming the reason; none of the present tests needs to.
rm -rf "$reports"
mkdir -p "$reports"
status=0
(
    cd "$root"
    export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export PYTHONMALLOC=malloc
    export LITHOSCOPE_SANITIZED=1
    exec "$venv/bin/python" -m pytest tests -q -p no:cacheprovider "$@"
) || status=$?

# A file may hold only warnings (an allocation refused as the tests asked);
# an error report of either sanitizer fails the run.
found=0
for log in "$reports"/*; do
    [ -e "$log" ] || continue
    echo "==== $log" >&2
    cat "$log" >&2
    if grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e '^SUMMARY: ' "$log"; then
        found=1
    fi
done
if [ "$found" -ne 0 ]; then
    echo "sanitizer reports found (above)" >&2
    exit 1
fi
exit "$status"
