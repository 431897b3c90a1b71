#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what it holds:
#   check-install.sh BUILD_DIR PREFIX MANIFEST FEATURES LIBDIR VERSION
# - exactly the files and links of the manifest (for the parts FEATURES names);
# - each library's SONAME is lib<name>.so.<major>, its links lead to lib<name>.so.<VERSION>;
# - no RUNPATH or RPATH but $ORIGIN-relative ones, and no installed file names the build folder.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PREFIX=$2
MANIFEST=$3
FEATURES=$4
LIBDIR=$5
VERSION=$6
MAJOR=${VERSION%%.*}
source "$(dirname "$0")/manifest.sh"

rm -rf "$PREFIX"
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
status=0

mapfile -t PATTERNS < <(expected_patterns "$MANIFEST" "$FEATURES" "$LIBDIR" "$VERSION")
mapfile -t FILES < <(cd "$PREFIX" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
if compare_with_manifest "the prefix" ; then
    echo "ok   the prefix holds the ${#FILES[@]} files and links of the manifest"
else
    status=1
fi

# Libraries: SONAME and the chain of links.
for real in "$PREFIX/$LIBDIR"/lib*.so."$VERSION"; do
    [[ -e "$real" ]] || continue
    base=$(basename "$real" ".$VERSION")
    soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [[ "$soname" != "$base.$MAJOR" ]]; then
        echo "FAIL $(basename "$real"): SONAME '$soname', not $base.$MAJOR"
        status=1
    fi
    for link in "$base" "$base.$MAJOR"; do
        if [[ ! -L "$PREFIX/$LIBDIR/$link" ||
            "$(readlink -f "$PREFIX/$LIBDIR/$link")" != "$(readlink -f "$real")" ]]; then
            echo "FAIL $LIBDIR/$link is not a link to $(basename "$real")"
            status=1
        fi
    done
done

# Search paths: none, or relative to the binary's own folder.
while read -r file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    while read -r path; do
        [[ -z "$path" ]] && continue
        if [[ "$path" != '$ORIGIN'* ]]; then
            echo "FAIL ${file#"$PREFIX/"}: search path $path is not relative to \$ORIGIN"
            status=1
        fi
    done < <(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')
done < <(find "$PREFIX" -type f)

# No installed file names the build folder (binaries checked without their debug sections, which
# name the folder the compiler ran in).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
while read -r file; do
    probe=$file
    if readelf -h "$file" >/dev/null 2>&1; then
        probe=$scratch/probe
        objcopy --strip-debug "$file" "$probe"
    fi
    if grep -q -F "$BUILD" "$probe"; then
        echo "FAIL ${file#"$PREFIX/"} names the build folder $BUILD"
        status=1
    fi
done < <(find "$PREFIX" -type f)
if ((status == 0)); then
    echo "ok   SONAMEs lib*.so.$MAJOR with their links, \$ORIGIN search paths only, no build path"
fi
exit $status
