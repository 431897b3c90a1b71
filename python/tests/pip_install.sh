#!/usr/bin/env bash
# The documented offline install, end to end: a venv with the system's packages, pip installing
# the package from a copy of python/ (so that nothing is written into the source tree), and the
# installed module used from outside the repository.
#   pip_install.sh SOURCE_DIR PYTHON
set -euo pipefail
SOURCE_DIR=$1
PYTHON=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$SOURCE_DIR/python" "$WORK/python"
rm -rf "$WORK/python/build" "$WORK/python"/*.egg-info
"$PYTHON" -m venv --system-site-packages "$WORK/venv"
LUMO_SOURCE_DIR="$SOURCE_DIR" LUMO_JOBS=${LUMO_JOBS:-2} \
    "$WORK/venv/bin/pip" install -q --no-build-isolation --no-index "$WORK/python"
cd "$WORK"
"$WORK/venv/bin/python" - <<'PY'
import numpy as np
import lumofx
assert lumofx.__file__.startswith(__import__("sys").prefix), lumofx.__file__
a = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
assert np.array_equal(lumofx.rotate(a, "cw"), np.rot90(a, -1))
try:
    lumofx.emboss(a)
except lumofx.Error as e:
    assert e.code == lumofx.ERR_DEPTH, e.code
else:
    raise AssertionError("emboss of a colour image was taken")
print("installed and working:", lumofx.__file__)
PY
