# Sourced by the other scripts, after they set $root to the checkout.

# findPython MINOR prints a CPython interpreter of that minor version (3.9 by
# default), from PATH or from pyenv's versions.
findPython() {
    local minor=${1:-3.9}
    local candidates=("python$minor")
    if command -v pyenv >/dev/null 2>&1; then
        local version
        for version in $(pyenv versions --bare 2>/dev/null); do
            case $version in "$minor".*) candidates+=("$(pyenv root)/versions/$version/bin/python$minor") ;; esac
        done
    fi
    local candidate
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c "import sys; sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$minor' else 1)" >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

# minorOf PYTHON prints the interpreter's minor version, e.g. 3.9.
minorOf() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# choosePython sets $python to LITHOSCOPE_PYTHON, or else to CPython 3.9.
choosePython() {
    python=${LITHOSCOPE_PYTHON:-}
    if [ -n "$python" ]; then
        if ! minorOf "$python" >/dev/null; then
            echo "LITHOSCOPE_PYTHON=$python does not run as a Python interpreter" >&2
            return 1
        fi
        return 0
    fi
    if python=$(findPython 3.9); then
        return 0
    fi
    cat >&2 <<MESSAGE
CPython 3.9 was not found (no python3.9 on PATH, none among pyenv's versions).
Choose another CPython with LITHOSCOPE_PYTHON, for example
    LITHOSCOPE_PYTHON=python3.12 bash $0
lithoscope is then built for that interpreter: the module is built for the
CPython minor version it is installed into and refuses every other at import.
MESSAGE
    return 1
}

# addDevkit PYTHON DEVKIT puts the developer package lithodev (DEVKIT, the
# checkout's devkit/ by default) on the path of PYTHON's environment through a
# .pth file: the tests, benchmarks and docs import it from there, and edits to
# it need no reinstall.
addDevkit() {
    local site
    site=$("$1" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    echo "${2:-$root/devkit}" > "$site/lithodev.pth"
}

# makeEnvironment EXTRAS [REQUIREMENT...] makes sure that $venv (LITHOSCOPE_VENV,
# default .venv in the checkout) is a virtual environment of the chosen
# interpreter's minor version, creating it only when it is missing or of
# another minor version, and installs lithoscope from the checkout with the
# extras named (comma-separated) and the requirements given, and puts the
# developer package lithodev on its path. The build runs in
# that environment, in the persistent build tree build/<wheel tag> (or
# SKBUILD_BUILD_DIR), so that a second run compiles nothing that is unchanged.
makeEnvironment() {
    local extras=$1
    shift
    choosePython || return 1
    venv=${LITHOSCOPE_VENV:-$root/.venv}
    local minor
    minor=$(minorOf "$python")
    if [ "$(minorOf "$venv/bin/python")" != "$minor" ]; then
        if [ -e "$venv" ] && [ ! -f "$venv/pyvenv.cfg" ]; then
            echo "$venv exists and is not a virtual environment; choose another with LITHOSCOPE_VENV" >&2
            return 1
        fi
        echo "creating the virtual environment $venv with $("$python" --version 2>&1)"
        "$python" -m venv --clear "$venv"
    fi
    local pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
    # The build requirements and the extras' peers first, with build isolation
    # and binary wheels preferred: porespy's pyamg 5.3.0 has no wheel for
    # CPython 3.9 and its sdist does not build without isolation; 5.2.1 has one.
    local requirements peers
    mapfile -t requirements < <("$venv/bin/python" "$root/scripts/buildRequirements.py" "$root")
    mapfile -t peers < <("$venv/bin/python" "$root/scripts/buildRequirements.py" "$root" --extras "$extras")
    "${pip[@]}" --prefer-binary --use-pep517 "${requirements[@]}" "${peers[@]}" "$@"
    mapfile -t requirements < <("$venv/bin/python" "$root/scripts/buildRequirements.py" "$root" --backend)
    if [ ${#requirements[@]} -gt 0 ]; then
        "${pip[@]}" "${requirements[@]}"
    fi
    echo "building lithoscope for $("$venv/bin/python" --version 2>&1) in $venv …"
    "${pip[@]}" --prefer-binary --no-build-isolation "$root[$extras]" "$@"
    addDevkit "$venv/bin/python"
}
