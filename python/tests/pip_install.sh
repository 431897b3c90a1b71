#!/usr/bin/env bash
# The README's install line, end to end, as on a machine whose first python3 on PATH has no numpy
# (a pyenv interpreter, say): scripts/install-python.sh passes over that one, saying what it
# lacks, builds the wheel with PYTHON (pip wheel, offline), installs it into a new venv, and the
# module's tests pass against the installed module, from outside the repository.
#   pip_install.sh SOURCE_DIR PYTHON TOOL SCENE
set -euo pipefail
SOURCE_DIR=$1
PYTHON=$2
TOOL=$3
SCENE=$4
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# A python3 without numpy, first on PATH.
"$PYTHON" -m venv --without-pip "$WORK/decoy"
if "$WORK/decoy/bin/python3" -c "import numpy" 2>/dev/null; then
    echo "FAIL the decoy interpreter has numpy"
    exit 1
fi
PATH="$WORK/decoy/bin:$PATH" env -u PYTHON LUMO_JOBS="${LUMO_JOBS:-2}" \
    "$SOURCE_DIR/scripts/install-python.sh" "$WORK/venv" | tee "$WORK/install.log"
if ! grep -q "passing over $WORK/decoy/bin/python3 .*lacks numpy" "$WORK/install.log"; then
    echo "FAIL install-python.sh did not say that the first python3 lacks numpy"
    exit 1
fi
ls "$WORK"/venv/wheels/lumofx-*.whl >/dev/null
cp -r "$SOURCE_DIR/python/tests" "$WORK/tests"
cd "$WORK/tests"
"$WORK/venv/bin/python" -c '
import sys, lumofx
assert lumofx.__file__.startswith(sys.prefix), lumofx.__file__'
LUMOFX_TOOL=$TOOL LUMOFX_SCENE=$SCENE PYTHONDONTWRITEBYTECODE=1 \
    "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider .
