#!/usr/bin/env bash
# Builds LumoFx.dll and LumoBase.dll for 32-bit Windows and runs their tests under Wine:
#   1. installs the cross compiler, Wine and Xvfb where missing;
#   2. builds lumofx_dumpresults natively (build-win32-native/) and writes every export's results
#      on the comparison images;
#   3. cross-builds the DLLs and the Windows test programs (scripts/build-win32.sh, build-win32/);
#   4. runs them with ctest under Wine inside Xvfb, in a private Wine prefix in a temporary folder:
#      the unit and contract tests, the export table, the comparison with the native results, the
#      host program and the C header check.
# Prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

t_start=$SECONDS
"$ROOT/scripts/install-deps.sh"
PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 xvfb xauth)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
t_install=$((SECONDS - t_start))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumofx-win32.XXXXXX")
cleanup() {
    if [[ -n "${WINEPREFIX:-}" ]]; then
        wineserver -k >/dev/null 2>&1 || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
NATIVE_RESULTS=$WORK/native

t0=$SECONDS
cmake -S . -B build-win32-native -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_TESTS=OFF \
    -DLUMO_BUILD_BENCH=OFF -DLUMO_BUILD_RESULT_DUMP=ON >/dev/null
cmake --build build-win32-native -j "$JOBS" --target lumofx_dumpresults
# Every case on the default screen (32 bits), and the device cases on emulated 16- and 8-bit
# screens, for Xvfb displays of those depths.
for bits in 32 16 8; do
    mkdir -p "$NATIVE_RESULTS/$bits"
done
build-win32-native/bin/lumofx_dumpresults write "$NATIVE_RESULTS/32"
build-win32-native/bin/lumofx_dumpresults write "$NATIVE_RESULTS/16" 16
build-win32-native/bin/lumofx_dumpresults write "$NATIVE_RESULTS/8" 8
t_native=$((SECONDS - t0))

t0=$SECONDS
"$ROOT/scripts/build-win32.sh" -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
    -DLUMO_NATIVE_RESULTS="$NATIVE_RESULTS"
t_build=$((SECONDS - t0))

# A private 32-bit Wine prefix; every step has a time limit, so that a hung program cannot hold CI
# up. Windows are unmanaged (no window manager runs in Xvfb, and Wine would otherwise wait for one
# whenever a window is hidden); Mono and Gecko are not wanted.
export WINEPREFIX=$WORK/prefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
t0=$SECONDS
status=0
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -e
    timeout 300 wineboot -i >/dev/null 2>&1
    wine reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    cd build-win32
    status=0
    # The unit tests open a real progress window for most export calls: under Wine that takes
    # about 10 minutes on a loaded machine, hence the generous limit per test.
    ctest --output-on-failure -j 1 --timeout 1800 || status=$?
    wineserver -w
    exit $status' || status=$?
# The device conversion on 16- and 8-bit displays against the emulated screens of those depths.
for bits in 16 8; do
    echo "device conversion on a ${bits}-bit display:"
    xvfb-run -a -s "-screen 0 640x480x$bits" bash -c "
        timeout 300 wine build-win32/bin/lumofx_dumpresults.exe compare '$NATIVE_RESULTS/$bits' device
        rc=\$?; wineserver -w; exit \$rc" || status=1
done
t_run=$((SECONDS - t0))

echo "win32: install ${t_install}s, native results ${t_native}s, cross build ${t_build}s," \
    "Wine prefix and tests ${t_run}s"
exit $status
