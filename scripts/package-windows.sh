#!/usr/bin/env bash
# Makes the Windows release archives lumofx-VERSION-win32.zip and lumofx-VERSION-win64.zip in
# dist/ (or --out DIR), each holding one folder lumofx-VERSION-winNN/:
#   bin/LumoFx.dll, bin/LumoBase.dll            the libraries
#   lib/libLumoFx.dll.a, lib/libLumoBase.dll.a  import libraries for mingw-w64 (gcc, clang)
#   lib/LumoFx.lib, lib/LumoBase.lib            import libraries for Visual C++
#   lib/LumoFx.def, lib/LumoBase.def            the export definitions (names and ordinals)
#   include/lumofx.h, lumobase.h, lumoplatform.h
#   README.md, LICENSE.txt
#   scripts/package-windows.sh [--bits 32|64]... [--build-dir DIR] [--no-build] [--out DIR]
# Without --bits both widths; each is built first (scripts/build-win32.sh, Release, in
# build-win32/ and build-win64/) unless --no-build is given, when DIR (default build-winNN) must
# hold a finished build. Prints the path of each archive.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
widths=()
build_dir=""
out="$ROOT/dist"
build=1
while (($#)); do
    case "$1" in
    --bits) widths+=("$2"); shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "package-windows: unknown argument $1" >&2; exit 2 ;;
    esac
done
((${#widths[@]})) || widths=(32 64)
if [[ -n "$build_dir" && ${#widths[@]} -ne 1 ]]; then
    echo "package-windows: --build-dir goes with one --bits" >&2
    exit 2
fi
version=$(sed -n 's/^project(LumoFx VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

for bits in "${widths[@]}"; do
    case "$bits" in
    32) build_args=() ;;
    64) build_args=(--64) ;;
    *) echo "package-windows: --bits takes 32 or 64" >&2; exit 2 ;;
    esac
    dir=${build_dir:-$ROOT/build-win$bits}
    if ((build)); then
        "$ROOT/scripts/build-win32.sh" "${build_args[@]}" >/dev/null
    fi
    name=lumofx-$version-win$bits
    stage=$(mktemp -d "${TMPDIR:-/tmp}/lumofx-package.XXXXXX")
    trap 'rm -rf "$stage"' EXIT
    mkdir -p "$stage/$name/bin" "$stage/$name/lib" "$stage/$name/include"
    for f in bin/LumoFx.dll bin/LumoBase.dll lib/libLumoFx.dll.a lib/libLumoBase.dll.a \
        lib/LumoFx.lib lib/LumoBase.lib; do
        if [[ ! -f "$dir/$f" ]]; then
            echo "package-windows: $dir/$f is missing (build first, with llvm-dlltool for .lib)" >&2
            exit 1
        fi
        cp "$dir/$f" "$stage/$name/$f"
    done
    # The definitions as the build used them: on 64 bits without the stdcall decoration.
    if [[ ! -f "$dir/generated/LumoFx$bits.def" ]]; then
        echo "package-windows: $dir/generated/LumoFx$bits.def is missing" >&2
        exit 1
    fi
    cp "$dir/generated/LumoFx$bits.def" "$stage/$name/lib/LumoFx.def"
    if [[ -f "$dir/def/LumoBase.def" ]]; then
        cp "$dir/def/LumoBase.def" "$stage/$name/lib/"
    else
        cp src/win32/LumoBase.def "$stage/$name/lib/"
    fi
    cp include/lumofx.h include/lumobase.h include/lumoplatform.h "$stage/$name/include/"
    cp README.md "$stage/$name/"
    # The licence statement of the Debian package's copyright file.
    sed -n '/^License: LumoFx$/,/^$/ { /^License:/d; s/^ //; p }' cmake/debian/copyright.in \
        >"$stage/$name/LICENSE.txt"
    [[ -s "$stage/$name/LICENSE.txt" ]] || { echo "package-windows: no licence text" >&2; exit 1; }
    rm -f "$out/$name.zip"
    (cd "$stage" && zip -qrX "$out/$name.zip" "$name")
    rm -rf "$stage"
    trap - EXIT
    echo "$out/$name.zip"
done
