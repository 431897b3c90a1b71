#!/usr/bin/env bash
# Builds the 64-bit LumoFx.dll and LumoBase.dll and runs their tests under 64-bit Wine
# (scripts/test-win32.sh --64).
exec "$(dirname "$0")/test-win32.sh" --64 "$@"
