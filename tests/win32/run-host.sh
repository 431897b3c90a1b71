#!/usr/bin/env bash
# Runs examples/win32host on the native side's sample image and compares its output with the
# image the native build made from the same two calls:
#   run-host.sh WINE win32host.exe DLLDIR NATIVE_RESULTS OUTDIR
set -euo pipefail
WINE=$1
HOST=$2
DLLDIR=$3
NATIVE=$4
OUT=$5
mkdir -p "$OUT"
rm -f "$OUT/turned.bmp"
# The host runs from a folder of its own, and finds LumoBase.dll beside LumoFx.dll.
cp "$HOST" "$OUT/"
"$WINE" "$OUT/$(basename "$HOST")" "$NATIVE/sample.bmp" "$OUT/turned.bmp" "$DLLDIR/LumoFx.dll"
if cmp "$NATIVE/host-expected.bmp" "$OUT/turned.bmp"; then
    echo "ok   the host's image equals the native build's"
else
    echo "FAIL the host's image differs from the native build's"
    exit 1
fi
