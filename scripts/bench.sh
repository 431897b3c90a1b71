#!/usr/bin/env bash
# Builds in Release and runs the benchmarks (extra arguments go to Google Benchmark, for example
# --benchmark_filter=Rotation).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/install-deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target lumofx_bench
build/bin/lumofx_bench --benchmark_min_time=0.2 "$@"
