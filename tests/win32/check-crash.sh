#!/usr/bin/env bash
# A program that crashes with an unhandled exception must end at once with a failing status, so
# that a crash fails the test run (no debugger is started, nothing waits):
#   check-crash.sh WINE crash.exe
set -euo pipefail
WINE=$1
PROGRAM=$2
start=$SECONDS
status=0
timeout 120 "$WINE" "$PROGRAM" || status=$?
elapsed=$((SECONDS - start))
if ((status == 124)); then
    echo "FAIL the crashing program did not end within 120 s (a debugger waits?)"
    exit 1
fi
if ((status == 0)); then
    echo "FAIL the crashing program ended with status 0"
    exit 1
fi
echo "ok   the crashing program ended with status $status after ${elapsed} s"
