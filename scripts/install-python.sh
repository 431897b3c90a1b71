#!/usr/bin/env bash
# Builds the Python module lumofx as a wheel and installs it into a virtual environment, offline:
#   scripts/install-python.sh [VENV]          (default: venv)
# The interpreter is the first of $PYTHON, the python3 on PATH and /usr/bin/python3 that has all
# the build needs: numpy, setuptools, wheel, venv with ensurepip, its C headers, and pybind11 (the
# module or Debian's pybind11-dev). An interpreter that lacks any is passed over with a line that
# says what it lacks; when none has them all, the script says which Debian packages give them.
# VENV is made with --system-site-packages, so that the interpreter's numpy (and Pillow) serve the
# module there; the wheel is left in VENV/wheels.
set -euo pipefail
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
VENV=${1:-venv}

# lacks PYTHON: what PYTHON lacks to build and install the module, one word each; nothing when
# it has everything.
lacks() {
    "$1" - <<'PY' 2>/dev/null || echo "a-working-python-3.8"
import importlib.util, os, sys, sysconfig
missing = []
if sys.version_info < (3, 8):
    missing.append("python>=3.8")
for module in ("numpy", "setuptools", "wheel", "venv", "ensurepip"):
    if importlib.util.find_spec(module) is None:
        missing.append(module)
if not os.path.exists(os.path.join(sysconfig.get_config_var("INCLUDEPY") or "", "Python.h")):
    missing.append("Python.h")
if importlib.util.find_spec("pybind11") is None and not any(
        os.path.exists(os.path.join(d, "pybind11", "pybind11Config.cmake"))
        for d in ("/usr/lib/cmake", "/usr/share/cmake", "/usr/local/lib/cmake", "/usr/local/share/cmake")):
    missing.append("pybind11")
print(" ".join(missing))
PY
}

for tool in cmake c++; do
    command -v "$tool" >/dev/null || { echo "install-python.sh: $tool is missing (Debian: cmake g++)" >&2; exit 1; }
done

candidates=()
[[ -n "${PYTHON:-}" ]] && candidates+=("$PYTHON")
command -v python3 >/dev/null && candidates+=("$(command -v python3)")
[[ -x /usr/bin/python3 ]] && candidates+=(/usr/bin/python3)
chosen=""
for python in "${candidates[@]}"; do
    missing=$(lacks "$python")
    if [[ -z "$missing" ]]; then
        chosen=$python
        break
    fi
    echo "install-python.sh: passing over $python ($("$python" -V 2>&1)): it lacks $missing"
done
if [[ -z "$chosen" ]]; then
    echo "install-python.sh: no Python 3 here has what the module needs. On Debian:" >&2
    echo "    sudo apt-get install python3-numpy python3-setuptools python3-wheel python3-venv \\" >&2
    echo "        python3-dev pybind11-dev python3-pil" >&2
    echo "then run this script again (or name an interpreter with PYTHON=...)." >&2
    exit 1
fi
echo "install-python.sh: building with $chosen ($("$chosen" -V 2>&1))"

# The wheel is built from a copy of python/, so that nothing is written into the source tree.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$SOURCE/python" "$WORK/python"
rm -rf "$WORK/python/build" "$WORK/python"/*.egg-info
"$chosen" -m venv --system-site-packages "$VENV"
mkdir -p "$VENV/wheels"
LUMO_SOURCE_DIR=$SOURCE "$VENV/bin/pip" wheel -q --no-build-isolation --no-deps --no-index \
    -w "$VENV/wheels" "$WORK/python"
wheel=$(ls -t "$VENV"/wheels/lumofx-*.whl | head -1)
"$VENV/bin/pip" install -q --no-index --force-reinstall --no-deps "$wheel"
"$VENV/bin/python" -c 'import lumofx; print("install-python.sh: lumofx", lumofx.__version__, "in", lumofx.__file__)'
