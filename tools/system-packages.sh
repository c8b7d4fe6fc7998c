#!/usr/bin/env bash
# The system packages that a build needs: a C and C++ compiler with make,
# and for the Python that builds, its headers and its venv module.  As root
# on a machine with apt-get, the missing ones are installed; otherwise the
# script names them (Debian's package names) and fails.
#
# Usage: tools/system-packages.sh [PYTHON]   (default: python3)
set -euo pipefail

python=${1:-python3}
packages=()
problems=()

if ! command -v cc >/dev/null || ! command -v c++ >/dev/null || ! command -v make >/dev/null; then
    packages+=(build-essential)
fi

if ! command -v "$python" >/dev/null; then
    packages+=(python3 python3-dev python3-venv)
else
    { read -r version; read -r prefix; read -r include; } < <("$python" -c '
import sys, sysconfig
print("%d.%d" % sys.version_info[:2], sys.base_prefix, sysconfig.get_paths()["include"], sep="\n")')
    # Debian's packages hold the headers and the venv module of Debian's
    # own Python only; another Python brings its own or none.
    missing_parts=()
    [ -f "$include/Python.h" ] || missing_parts+=("dev:the headers (Python.h in $include)")
    "$python" -c 'import ensurepip' 2>/dev/null || missing_parts+=("venv:the venv module (ensurepip)")
    for part in ${missing_parts[@]+"${missing_parts[@]}"}; do
        if [ "$prefix" = /usr ]; then
            packages+=("python$version-${part%%:*}")
        else
            problems+=("$python (in $prefix) lacks ${part#*:}: install a Python that has them")
        fi
    done
fi

if [ ${#problems[@]} -gt 0 ]; then
    printf 'system-packages: %s\n' "${problems[@]}" >&2
    exit 1
fi
[ ${#packages[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing the system packages that the build needs: ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${packages[@]}"
else
    echo "system-packages: the build needs these system packages: ${packages[*]}" >&2
    echo "  install them, e.g. as root: apt-get install ${packages[*]}" >&2
    exit 1
fi
