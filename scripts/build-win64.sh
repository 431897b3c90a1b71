#!/usr/bin/env bash
# Cross-builds the 64-bit LumoFx.dll and LumoBase.dll in build-win64/ (scripts/build-win32.sh --64).
exec "$(dirname "$0")/build-win32.sh" --64 "$@"
