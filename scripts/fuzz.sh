#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang, build-fuzz/) and runs them:
#   scripts/fuzz.sh                  every target, 8 s each
#   scripts/fuzz.sh TARGET [SECONDS] one target (exports, ...) for SECONDS (default 60)
#   scripts/fuzz.sh all SECONDS      every target, SECONDS each
# A reader target reads every input from memory, from a regular file and through a pipe (each
# source of the file library), and checks that the three agree. Each run starts from the seeds (fuzz/make_seeds.py: the BMP suite beside the repository and
# small generated images) and the kept regression inputs, grows its corpus in build-fuzz/corpus/
# and writes any crash input to build-fuzz/artifacts/; the exit status is libFuzzer's (0: nothing
# found). Extra libFuzzer options may follow in FUZZ_ARGS (for example FUZZ_ARGS=-fork=1).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TARGET=${1:-all}
SECONDS_EACH=${2:-}
if [[ -z "$SECONDS_EACH" ]]; then
    [[ "$TARGET" == all ]] && SECONDS_EACH=8 || SECONDS_EACH=60
fi
JOBS=$(nproc 2>/dev/null || echo 2)
((JOBS > 6)) && JOBS=6

"$ROOT/scripts/install-deps.sh"
# clang and its libFuzzer runtime, where missing (Debian).
PACKAGES=(clang libclang-rt-14-dev)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_FUZZ=ON \
    -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" >/dev/null

TARGETS=()
for f in build-fuzz/bin/lumofx_fuzz_*; do
    TARGETS+=("${f##*/lumofx_fuzz_}")
done
if [[ "$TARGET" != all ]]; then
    [[ -x build-fuzz/bin/lumofx_fuzz_$TARGET ]] || { echo "fuzz.sh: no target $TARGET (have: ${TARGETS[*]})" >&2; exit 2; }
    TARGETS=("$TARGET")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${TARGETS[@]}"; do
    corpus=build-fuzz/corpus/$t
    mkdir -p "$corpus" build-fuzz/artifacts
    if [[ ! -e "$corpus/.seeded" ]]; then
        python3 fuzz/make_seeds.py "$t" "$corpus" "$ROOT/../shared/bmpsuite" >/dev/null
        touch "$corpus/.seeded"
    fi
    echo "fuzz.sh: $t for ${SECONDS_EACH}s"
    # -malloc_limit_mb: no single allocation of the library may approach the limits it checks
    # before allocating; the fuzzer keeps every input and result small.
    # shellcheck disable=SC2086
    "build-fuzz/bin/lumofx_fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=25 \
        -malloc_limit_mb=128 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/$t-" ${FUZZ_ARGS:-} \
        "$corpus" "fuzz/regressions/$t" 2>&1 | tail -n 30 || status=1
done
exit $status
