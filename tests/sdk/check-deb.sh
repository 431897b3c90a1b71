#!/usr/bin/env bash
# Builds the Debian package with CPack and checks its file list against the install manifest:
#   check-deb.sh BUILD_DIR OUT MANIFEST FEATURES LIBDIR VERSION
# The package installs under /usr: exactly the manifest's files and links, as dpkg-deb -c lists
# them (nothing is installed).
set -euo pipefail
BUILD=$(cd "$1" && pwd)
OUT=$2
MANIFEST=$3
FEATURES=$4
LIBDIR=$5
VERSION=$6
source "$(dirname "$0")/manifest.sh"

rm -rf "$OUT"
mkdir -p "$OUT"
(cd "$BUILD" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$OUT") >"$OUT/cpack.log" 2>&1 ||
    { cat "$OUT/cpack.log"; exit 1; }
debs=("$OUT"/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
    echo "FAIL cpack made ${#debs[@]} packages: ${debs[*]}"
    exit 1
fi
deb=${debs[0]}
status=0

mapfile -t PATTERNS < <(expected_patterns "$MANIFEST" "$FEATURES" "$LIBDIR" "$VERSION" | sed 's|^|usr/|')
# dpkg-deb -c: "mode owner size date time ./path[ -> target]"; folders end in "/".
mapfile -t FILES < <(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' | grep -v '/$' |
    LC_ALL=C sort)
compare_with_manifest "$(basename "$deb")" || status=1

package=$(dpkg-deb -f "$deb" Package)
pversion=$(dpkg-deb -f "$deb" Version)
if [[ "$package" != lumofx || "$pversion" != "$VERSION" ]]; then
    echo "FAIL the package is '$package' version '$pversion', not lumofx $VERSION"
    status=1
fi
if ((status == 0)); then
    echo "ok   $(basename "$deb"): $package $pversion, depends: $(dpkg-deb -f "$deb" Depends)," \
        "the ${#FILES[@]} files and links of the manifest under /usr"
fi
exit $status
