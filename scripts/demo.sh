#!/usr/bin/env bash
# Builds everything and runs the lumofx command on a generated sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/install-deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
if [[ -x build/bin/lumofx ]]; then
    mkdir -p demo-out
    build/bin/lumofx "$@"
else
    echo "demo: the lumofx command is not built yet; the libraries are in build/lib"
fi
