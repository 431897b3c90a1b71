#!/usr/bin/env bash
# The Visual C++ import libraries: msvclink.c compiled for the MSVC target by clang, linked by
# lld-link (an MSVC-compatible linker) against LumoFx.lib and LumoBase.lib alone, and run beside
# the two DLLs:
#   check-msvc-link.sh CLANG LLD_LINK WINE BITS SOURCE LIB_DIR DLL_DIR OUT_DIR
set -euo pipefail
CLANG=$1 LLD_LINK=$2 WINE=$3 BITS=$4 SOURCE=$5 LIB=$6 DLLS=$7 OUT=$8
if [[ "$BITS" == 64 ]]; then
    target=x86_64-pc-windows-msvc machine=x64
else
    target=i686-pc-windows-msvc machine=x86
fi
rm -rf "$OUT"
mkdir -p "$OUT"
"$CLANG" --target=$target -O1 -c "$SOURCE" -o "$OUT/msvclink.obj"
"$LLD_LINK" /nologo /entry:Start /subsystem:console /nodefaultlib /machine:$machine \
    /out:"$OUT/msvclink.exe" "$OUT/msvclink.obj" "$LIB/LumoFx.lib" "$LIB/LumoBase.lib"
cp "$DLLS/LumoFx.dll" "$DLLS/LumoBase.dll" "$OUT/"
status=0
"$WINE" "$OUT/msvclink.exe" || status=$?
if ((status)); then
    echo "FAIL the program linked with the Visual C++ import libraries answered $status"
    exit 1
fi
echo "ok   a $BITS-bit program linked by lld-link with LumoFx.lib and LumoBase.lib runs"
