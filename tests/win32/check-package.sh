#!/usr/bin/env bash
# The release archive of a Windows build (scripts/package-windows.sh): made from the build tree,
# listed, and checked to hold exactly the files of a release, the DLLs byte for byte the build's:
#   check-package.sh BITS BUILD_DIR OUT_DIR
set -euo pipefail
BITS=$1
BUILD=$2
OUT=$3
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
rm -rf "$OUT"
mkdir -p "$OUT"
zip=$("$ROOT/scripts/package-windows.sh" --bits "$BITS" --build-dir "$BUILD" --no-build --out "$OUT")
echo "$zip:"
unzip -l "$zip"
name=$(basename "$zip" .zip)
version=$(sed -n 's/^project(LumoFx VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
status=0
if [[ "$name" != "lumofx-$version-win$BITS" ]]; then
    echo "FAIL the archive is $name.zip, not lumofx-$version-win$BITS.zip"
    status=1
fi
want=(README.md LICENSE.txt bin/LumoBase.dll bin/LumoFx.dll include/lumobase.h include/lumofx.h
    include/lumoplatform.h lib/LumoBase.def lib/LumoBase.lib lib/LumoFx.def lib/LumoFx.lib
    lib/libLumoBase.dll.a lib/libLumoFx.dll.a)
got=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^lumofx-$version-win$BITS/||" | sort)
if [[ "$got" != "$(printf '%s\n' "${want[@]}" | sort)" ]]; then
    echo "FAIL the archive's files:"
    diff <(printf '%s\n' "${want[@]}" | sort) <(echo "$got") || true
    status=1
fi
unzip -q "$zip" -d "$OUT/unpacked"
for f in bin/LumoFx.dll bin/LumoBase.dll lib/LumoFx.lib lib/libLumoFx.dll.a; do
    if ! cmp -s "$OUT/unpacked/$name/$f" "$BUILD/$f"; then
        echo "FAIL $f in the archive differs from the build's"
        status=1
    fi
done
if ! cmp -s "$OUT/unpacked/$name/include/lumofx.h" "$ROOT/include/lumofx.h"; then
    echo "FAIL include/lumofx.h in the archive differs from the source's"
    status=1
fi
# The machine field of the PE header (at the offset that the DOS header's e_lfanew gives, + 4).
dll="$OUT/unpacked/$name/bin/LumoFx.dll"
pe=$(od -An -tu4 -j 60 -N 4 "$dll" | tr -d ' ')
machine=$(od -An -tx1 -j $((pe + 4)) -N 2 "$dll" | tr -d ' ')
want_machine=$([[ "$BITS" == 64 ]] && echo 6486 || echo 4c01)
if [[ "$machine" != "$want_machine" ]]; then
    echo "FAIL LumoFx.dll in the archive is for machine $machine, not $want_machine"
    status=1
fi
((status)) || echo "ok   $name.zip holds the ${#want[@]} files of a $BITS-bit release"
exit $status
