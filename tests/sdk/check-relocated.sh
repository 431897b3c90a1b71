#!/usr/bin/env bash
# The installed command runs once the build folder is gone:
#   check-relocated.sh PREFIX BUILD_DIR VERSION
# The installed prefix is copied to a temporary folder outside the build folder, and the copied
# lumofx runs (--version, then a rotation of a small BMP) in a private mount namespace in which an
# empty file system covers the build folder: the build folder is gone for that process only, and
# the tests running beside it are not disturbed. The loader must find every library in the copy.
# Where no mount namespace may be made (unshare -m, then a user namespace with unshare -rm), the
# copy runs with the build folder in place, and the test says so.
set -euo pipefail
PREFIX=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
VERSION=$3

COPY=$(mktemp -d "${TMPDIR:-/tmp}/lumofx-relocated.XXXXXX")
trap 'rm -rf "$COPY"' EXIT
cp -a "$PREFIX" "$COPY/prefix"

# A 2 x 1 24-bit BMP: a blue pixel and a red one.
printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00' >"$COPY/in.bmp"
printf '\x28\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00' >>"$COPY/in.bmp"
printf '\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >>"$COPY/in.bmp"
printf '\x00\x00\x00\x00\x00\x00\x00\x00' >>"$COPY/in.bmp"
printf '\xff\x00\x00\x00\x00\xff\x00\x00' >>"$COPY/in.bmp"

cat >"$COPY/run.sh" <<'INNER'
set -euo pipefail
BUILD=$1 COPY=$2 VERSION=$3
if [[ -n "$BUILD" ]]; then
    mount -t tmpfs none "$BUILD"
    if [[ -n "$(ls -A "$BUILD")" ]]; then
        echo "FAIL the build folder is still visible"
        exit 1
    fi
fi
out=$("$COPY/prefix/bin/lumofx" --version)
if [[ "$out" != "lumofx $VERSION" ]]; then
    echo "FAIL lumofx --version printed '$out', not 'lumofx $VERSION'"
    exit 1
fi
loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$COPY/prefix/bin/lumofx" | grep liblumo)
if grep -v -F "$COPY/prefix/" <<<"$loaded"; then
    echo "FAIL the libraries above are not loaded from the installed copy"
    exit 1
fi
"$COPY/prefix/bin/lumofx" rotate cw --quiet "$COPY/in.bmp" "$COPY/out.bmp"
info=$("$COPY/prefix/bin/lumofx" info --json "$COPY/out.bmp")
if [[ "$info" != *'"width": 1'* || "$info" != *'"height": 2'* ]]; then
    echo "FAIL the turned image is not 1 x 2: $info"
    exit 1
fi
echo "ok   $out, the libraries from the copy ($(wc -l <<<"$loaded") of them), rotate and info work"
INNER

# can_hide UNSHARE_OPTION: whether a namespace of that kind may cover the build folder.
can_hide() {
    unshare "$1" sh -c 'mount -t tmpfs none "$1"' _ "$BUILD" 2>/dev/null
}
if can_hide -m; then
    unshare -m bash "$COPY/run.sh" "$BUILD" "$COPY" "$VERSION"
elif can_hide -rm; then
    unshare -rm bash "$COPY/run.sh" "$BUILD" "$COPY" "$VERSION"
else
    # No mount namespace here: the build folder stays, but the copy must still load only itself.
    echo "note: no mount namespace (unshare -m); the build folder stays visible"
    bash "$COPY/run.sh" "" "$COPY" "$VERSION"
fi
