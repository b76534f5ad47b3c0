# Sourced by the other scripts. findPython MINOR prints a CPython interpreter of
# that minor version (3.9 by default), from PATH or from pyenv's versions.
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

# makeEnvironment PACKAGE...: creates $venv (LITHOSCOPE_VENV, default .venv)
# with LITHOSCOPE_PYTHON (default: CPython 3.9), installs the packages given
# and then lithoscope itself from this checkout.
makeEnvironment() {
    local python=${LITHOSCOPE_PYTHON:-}
    if [ -z "$python" ]; then
        python=$(findPython 3.9) || { echo "CPython 3.9 not found" >&2; return 1; }
    fi
    venv=${LITHOSCOPE_VENV:-$root/.venv}
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q "$@"
    "$venv/bin/python" -m pip install -q "$root"
}
