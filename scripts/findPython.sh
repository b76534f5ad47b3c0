# Sourced by the other scripts: findPython MINOR prints a CPython interpreter of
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
