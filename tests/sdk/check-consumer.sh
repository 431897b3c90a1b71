#!/usr/bin/env bash
# A program outside the project builds against the installed SDK and runs:
#   check-consumer.sh pkg-config|cmake PREFIX WORK LIBDIR [EXTRA_CFLAGS]
# pkg-config: cc host.c $(pkg-config --cflags --libs lumofx); a request for lumofx >= 1.0 fails.
# cmake: the five-line project of consumer/ with find_package(LumoFx 0.3 REQUIRED); the same
# project asking for 1.0 fails to configure, for the version.
set -euo pipefail
MODE=$1
PREFIX=$(cd "$2" && pwd)
WORK=$3
LIBDIR=$4
EXTRA=${5:-}
HERE=$(cd "$(dirname "$0")" && pwd)
rm -rf "$WORK"
mkdir -p "$WORK"
status=0

case $MODE in
pkg-config)
    export PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig
    # shellcheck disable=SC2046,SC2086
    cc $EXTRA "$HERE/host.c" $(pkg-config --cflags --libs lumofx) -o "$WORK/host"
    LD_LIBRARY_PATH=$PREFIX/$LIBDIR "$WORK/host" || status=1
    version=$(pkg-config --modversion lumofx)
    if ! pkg-config --exists 'lumofx >= 0.3'; then
        echo "FAIL pkg-config does not take lumofx >= 0.3 (it has $version)"
        status=1
    fi
    if pkg-config --exists 'lumofx >= 1.0'; then
        echo "FAIL pkg-config takes lumofx >= 1.0 from version $version"
        status=1
    fi
    ;;
cmake)
    cmake -S "$HERE/consumer" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$PREFIX" \
        -DCMAKE_C_FLAGS="$EXTRA" -DCMAKE_EXE_LINKER_FLAGS="$EXTRA" >"$WORK/configure.log" 2>&1 ||
        { cat "$WORK/configure.log"; exit 1; }
    cmake --build "$WORK/build" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log"; exit 1; }
    "$WORK/build/host" || status=1
    # The same project asking for 1.0 and for the previous minor, 0.2: a 0.x release takes only
    # hosts of its own minor.
    for want in 1.0 0.2; do
        mkdir -p "$WORK/v$want"
        sed -e "s/find_package(LumoFx 0.3 REQUIRED)/find_package(LumoFx $want REQUIRED)/" \
            -e "s|\.\./host\.c|$HERE/host.c|" "$HERE/consumer/CMakeLists.txt" >"$WORK/v$want/CMakeLists.txt"
        if ! grep -q "LumoFx $want" "$WORK/v$want/CMakeLists.txt"; then
            echo "FAIL consumer/CMakeLists.txt no longer asks for LumoFx 0.3"
            exit 1
        fi
        if cmake -S "$WORK/v$want" -B "$WORK/v$want/build" -DCMAKE_PREFIX_PATH="$PREFIX" \
            >"$WORK/v$want.log" 2>&1; then
            echo "FAIL find_package(LumoFx $want REQUIRED) was satisfied"
            status=1
        elif ! tr -s ' \n' ' ' <"$WORK/v$want.log" | grep -q "compatible with requested version \"$want\""; then
            echo "FAIL find_package(LumoFx $want) failed for another reason than the version:"
            cat "$WORK/v$want.log"
            status=1
        else
            echo "ok   find_package(LumoFx $want REQUIRED) fails: $(grep -o 'version: .*' "$WORK/v$want.log" | head -1)"
        fi
    done
    ;;
*)
    echo "check-consumer.sh: unknown mode $MODE" >&2
    exit 2
    ;;
esac
exit $status
