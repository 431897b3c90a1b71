#!/usr/bin/env bash
# Cross-builds LumoFx.dll and LumoBase.dll for 32-bit Windows with mingw-w64 (Debian package
# g++-mingw-w64-i686) in build-win32/:
#   build-win32/bin/LumoFx.dll, LumoBase.dll   the libraries (no mingw runtime DLL needed)
#   build-win32/lib/libLumoFx.dll.a, ...       import libraries
#   build-win32/bin/win32host.exe              the example host (examples/win32host.c)
#   build-win32/bin/*.exe                      the Windows test programs (LUMO_BUILD_TESTS=ON)
#   build-win32/include/                       lumofx.h, lumobase.h, lumoplatform.h
# Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v i686-w64-mingw32-g++ >/dev/null; then
    echo "build-win32: the mingw-w64 i686 cross compiler is missing (apt-get install" \
        "g++-mingw-w64-i686)" >&2
    exit 1
fi
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
    -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build-win32 -j "$JOBS"
mkdir -p build-win32/include
cp include/lumofx.h include/lumobase.h include/lumoplatform.h build-win32/include/
echo "build-win32: $(ls build-win32/bin/*.dll | tr '\n' ' ')"
