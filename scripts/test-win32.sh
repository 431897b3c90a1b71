#!/usr/bin/env bash
# Builds LumoFx.dll and LumoBase.dll for Windows and runs their tests under Wine, 32-bit, or with
# --64 64-bit (build-win64/, a 64-bit Wine prefix):
#   1. installs the cross compiler, Wine, Xvfb, llvm, lld and clang (the Visual C++ import
#      libraries and their check) and zip where missing;
#   2. builds lumofx_dumpresults natively (build-win32-native/, shared by both) and writes every
#      export's results on the comparison images;
#   3. cross-builds the DLLs and the Windows test programs (scripts/build-win32.sh, build-winNN/);
#   4. runs them with ctest under Wine inside Xvfb, in a private Wine prefix in a temporary folder
#      whose automatic debugger is off, so that a crash fails its test at once: the unit and
#      contract tests, the load and unload cycles, the export table, the comparison with the
#      native results, the host program and the C header check.
# LUMO_WIN_CTEST_ARGS: extra arguments of that ctest run (the 64-bit run of CI leaves out the long
# stress tests that the 32-bit run has had). Prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BITS=32
if [[ "${1:-}" == --64 ]]; then
    BITS=64
    shift
fi
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

t_start=$SECONDS
"$ROOT/scripts/install-deps.sh"
if ((BITS == 64)); then
    PACKAGES=(g++-mingw-w64-x86-64 wine wine64 xvfb xauth llvm lld clang zip unzip)
else
    PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 xvfb xauth llvm lld clang zip unzip)
fi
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

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumofx-win$BITS.XXXXXX")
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
BUILD_ARGS=()
((BITS == 64)) && BUILD_ARGS+=(--64)
"$ROOT/scripts/build-win32.sh" "${BUILD_ARGS[@]}" -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
    -DLUMO_NATIVE_RESULTS="$NATIVE_RESULTS"
t_build=$((SECONDS - t0))

# A private Wine prefix of the build's width; every step has a time limit, so that a hung program
# cannot hold CI up. Windows are unmanaged (no window manager runs in Xvfb, and Wine would otherwise
# wait for one whenever a window is hidden); Mono and Gecko are not wanted. The automatic debugger
# names a program that does not exist, so that an unhandled exception ends the process at once
# with the exception's status (Wine's own debugger may hang on a process of many threads, and has
# ended such a process with status 0); 64-bit Wine starts its debugger all the same, which is told
# not to show its crash dialog (in Xvfb nobody would close it).
export WINEPREFIX=$WORK/prefix
export WINEARCH=win$BITS
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
t0=$SECONDS
status=0
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -e
    timeout 300 wineboot -i >/dev/null 2>&1
    wine reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    aedebug="HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"
    wine reg add "$aedebug" /v Debugger /t REG_SZ /d lumofx-no-debugger /f >/dev/null 2>&1
    wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
    wine reg add "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        >/dev/null 2>&1
    cd build-win'"$BITS"'
    status=0
    # The unit tests open a real progress window for most export calls: under Wine that takes
    # minutes on a loaded machine, hence the generous limit per test.
    ctest --output-on-failure -j 1 --timeout 1800 ${LUMO_WIN_CTEST_ARGS:-} || status=$?
    wineserver -w
    exit $status' || status=$?
# The device conversion on 16- and 8-bit displays against the emulated screens of those depths.
for bits in 16 8; do
    echo "device conversion on a ${bits}-bit display:"
    xvfb-run -a -s "-screen 0 640x480x$bits" bash -c "
        timeout 300 wine build-win$BITS/bin/lumofx_dumpresults.exe compare '$NATIVE_RESULTS/$bits' device
        rc=\$?; wineserver -w; exit \$rc" || status=1
done
t_run=$((SECONDS - t0))

echo "win$BITS: install ${t_install}s, native results ${t_native}s, cross build ${t_build}s," \
    "Wine prefix and tests ${t_run}s"
exit $status
