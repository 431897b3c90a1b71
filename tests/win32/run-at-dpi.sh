#!/usr/bin/env bash
# Runs a Windows test program at another system DPI: sets LogPixels of the Wine prefix, runs the
# program with LUMO_EXPECT_DPI set (so that the tests check the DPI is in force), and sets 96 back:
#   run-at-dpi.sh WINE DPI PROGRAM [ARGUMENTS...]
set -euo pipefail
WINE=$1
DPI=$2
shift 2
KEY='HKCU\Control Panel\Desktop'
restore() {
    "$WINE" reg add "$KEY" /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 || true
}
trap restore EXIT
"$WINE" reg add "$KEY" /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null
LUMO_EXPECT_DPI=$DPI "$WINE" "$@"
