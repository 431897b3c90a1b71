#!/usr/bin/env bash
# Cross-builds LumoFx.dll and LumoBase.dll for Windows with mingw-w64, 32-bit (Debian package
# g++-mingw-w64-i686) in build-win32/, or with --64 first 64-bit (g++-mingw-w64-x86-64) in
# build-win64/:
#   build-winNN/bin/LumoFx.dll, LumoBase.dll   the libraries (no mingw runtime DLL needed)
#   build-winNN/lib/libLumoFx.dll.a, ...       import libraries for mingw-w64
#   build-winNN/lib/LumoFx.lib, LumoBase.lib   import libraries for Visual C++ (with llvm-dlltool)
#   build-winNN/bin/win32host.exe              the example host (examples/win32host.c)
#   build-winNN/bin/*.exe                      the Windows test programs (LUMO_BUILD_TESTS=ON)
#   build-winNN/include/                       lumofx.h, lumobase.h, lumoplatform.h
# Further arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BITS=32
if [[ "${1:-}" == --64 ]]; then
    BITS=64
    shift
fi
if ((BITS == 64)); then
    PREFIX=x86_64-w64-mingw32 PACKAGE=g++-mingw-w64-x86-64
else
    PREFIX=i686-w64-mingw32 PACKAGE=g++-mingw-w64-i686
fi
if ! command -v "$PREFIX-g++" >/dev/null; then
    echo "build-win$BITS: the mingw-w64 $PREFIX cross compiler is missing (apt-get install" \
        "$PACKAGE)" >&2
    exit 1
fi
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "build-win$BITS" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw$BITS.cmake" \
    -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "build-win$BITS" -j "$JOBS"
mkdir -p "build-win$BITS/include"
cp include/lumofx.h include/lumobase.h include/lumoplatform.h "build-win$BITS/include/"
echo "build-win$BITS: $(ls "build-win$BITS"/bin/*.dll | tr '\n' ' ')"
