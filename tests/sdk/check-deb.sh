#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks them as a distribution would:
#   check-deb.sh BUILD_DIR OUT MANIFEST FEATURES LIBDIR VERSION PACKAGES PYTHON SOURCE_DIR
# PACKAGES is the comma-separated list of packages the build makes (libraries first), PYTHON the
# interpreter of the module ("" when it is not built).
# - one package each, of the project's version, together holding exactly the manifest's files
#   under /usr, each file in the package it belongs to; the runtime package's shlibs file names
#   each library, with the versions a 0.x release is compatible with;
# - every binary stripped; lintian reports no error and no warning;
# - unpacked (dpkg -x) into a scratch root: every binary finds its libraries there (ldd), the
#   example hosts build against the root's pkg-config and CMake files and run, the command and
#   the Python module run from the root.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
OUT=$2
MANIFEST=$3
FEATURES=$4
LIBDIR=$5
VERSION=$6
IFS=, read -r -a PACKAGES <<<"$7"
PYTHON=$8
SOURCE=$(cd "$9" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/manifest.sh"

rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
(cd "$BUILD" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$OUT") >"$OUT/cpack.log" 2>&1 ||
    { cat "$OUT/cpack.log"; exit 1; }
status=0
fail() {
    echo "FAIL $*"
    status=1
}

arch=$(dpkg --print-architecture)
debs=()
for package in "${PACKAGES[@]}"; do
    deb=$OUT/${package}_${VERSION}_$arch.deb
    if [[ ! -f "$deb" ]]; then
        fail "cpack made no $(basename "$deb"): $(cd "$OUT" && ls ./*.deb 2>/dev/null | tr '\n' ' ')"
        continue
    fi
    debs+=("$deb")
    for field in Package:$package Version:$VERSION; do
        got=$(dpkg-deb -f "$deb" "${field%%:*}")
        [[ "$got" == "${field#*:}" ]] || fail "$(basename "$deb"): ${field%%:*} is '$got'"
    done
    echo "ok   $(basename "$deb"): depends: $(dpkg-deb -f "$deb" Depends)"
done
(($(find "$OUT" -maxdepth 1 -name '*.deb' | wc -l) == ${#PACKAGES[@]})) ||
    fail "cpack made other packages: $(cd "$OUT" && ls ./*.deb | tr '\n' ' ')"
((status == 0)) || exit 1

# The files: together the manifest's, each in its own package.
LIBS=${PACKAGES[0]}
package_of() {
    case $1 in
    share/doc/*/*) local rest=${1#share/doc/} && echo "${rest%%/*}" ;;
    share/lintian/overrides/*) basename "$1" ;;
    "$LIBDIR"/lib*.so.*) echo "$LIBS" ;;
    bin/* | share/man/* | share/bash-completion/* | share/zsh/*) echo lumofx-tools ;;
    lib/python3/*) echo python3-lumofx ;;
    *) echo liblumofx-dev ;;
    esac
}
FILES=()
for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    # dpkg-deb -c: "mode owner size date time ./path[ -> target]"; folders end in "/".
    while read -r file; do
        FILES+=("$file")
        [[ "$(package_of "$file")" == "$package" ]] ||
            fail "$package holds $file, which belongs in $(package_of "$file")"
    done < <(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./usr/||' | grep -v -e '/$' -e '^$')
done
packaged=$FEATURES,package
[[ -n "$PYTHON" ]] && packaged=$packaged,python
mapfile -t PATTERNS < <(expected_patterns "$MANIFEST" "$packaged" "$LIBDIR" "$VERSION")
compare_with_manifest "the packages" || status=1

# The runtime package names each library's package for dpkg-shlibdeps.
shlibs=$(dpkg-deb -I "${debs[0]}" shlibs 2>/dev/null || true)
for lib in lumoplatform lumobase lumofx lumoio; do
    if [[ ",$FEATURES," != *,lumoio,* && $lib == lumoio ]]; then
        continue
    fi
    # A 0.x release is compatible within its minor version only.
    minor=${VERSION#*.}
    minor=${minor%%.*}
    depends="$LIBS (>= $VERSION)"
    [[ ${VERSION%%.*} == 0 ]] && depends="$depends, $LIBS (<< 0.$((minor + 1))~)"
    grep -qxF "liblumo${lib#lumo} ${VERSION%%.*} $depends" <<<"$shlibs" ||
        fail "$LIBS: its shlibs file has no line for lib$lib: '$shlibs'"
done

# Unpacked into a scratch root.
ROOT=$OUT/root
for deb in "${debs[@]}"; do
    dpkg -x "$deb" "$ROOT"
done
elves=()
while read -r file; do
    readelf -h "$file" >/dev/null 2>&1 && elves+=("$file")
done < <(find "$ROOT" -type f)
export LD_LIBRARY_PATH=$ROOT/usr/$LIBDIR
for elf in "${elves[@]}"; do
    name=${elf#"$ROOT/"}
    readelf -S "$elf" | grep -q '\.symtab' && fail "$name is not stripped"
    while read -r line; do
        case $line in
        *"not found"*) fail "$name: $line" ;;
        liblumo*" => "*) [[ "$line" == *" => $ROOT/"* ]] || fail "$name: $line, not from the root" ;;
        esac
    done < <(ldd "$elf")
done
echo "ok   ${#elves[@]} binaries stripped, their libraries found in the unpacked root"

# lintian: every error and warning fails (overrides carry their reasons in the packages).
lintian --tag-display-limit 0 "${debs[@]}" >"$OUT/lintian.log" 2>&1 || true
sed 's/^/     lintian: /' "$OUT/lintian.log"
if grep -q '^[EW]: ' "$OUT/lintian.log"; then
    fail "lintian reports errors or warnings"
else
    echo "ok   lintian: no error, no warning"
fi

# Hosts built against the root: the operations alone (pkg-config lumofx, CMake), and the example
# hosts that read and write files (pkg-config lumoio).
WORK=$OUT/hosts
bash "$HERE/check-consumer.sh" pkg-config "$ROOT/usr" "$WORK/pc" "$LIBDIR" || status=1
bash "$HERE/check-consumer.sh" cmake "$ROOT/usr" "$WORK/cmake" "$LIBDIR" || status=1
printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x02\x00\x00\x00' >"$OUT/in.bmp"
printf '\x01\x00\x00\x00\x01\x00\x18\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00' >>"$OUT/in.bmp"
printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\x00\x00\x00\x00\xff\x00\x00' >>"$OUT/in.bmp"
if [[ ",$FEATURES," == *,lumoio,* ]]; then
    # shellcheck disable=SC2046
    cc "$SOURCE/examples/iohost.c" $(PKG_CONFIG_PATH=$ROOT/usr/$LIBDIR/pkgconfig \
        pkg-config --cflags --libs lumoio) -o "$WORK/iohost"
    "$WORK/iohost" "$OUT/in.bmp" "$WORK/out.png" || fail "iohost built on the root failed ($?)"
    [[ "$(head -c 8 "$WORK/out.png" | od -An -tx1 | tr -d ' ')" == 89504e470d0a1a0a ]] ||
        fail "iohost wrote no PNG"
    # shellcheck disable=SC2046
    cc "$SOURCE/examples/filehost.c" $(PKG_CONFIG_PATH=$ROOT/usr/$LIBDIR/pkgconfig \
        pkg-config --cflags --libs lumoio) -o "$WORK/filehost"
    "$WORK/filehost" -a "$OUT/in.bmp" "$WORK/out.tif" 2>"$WORK/filehost.log" ||
        { cat "$WORK/filehost.log"; fail "filehost built on the root failed"; }
    [[ "$(head -c 4 "$WORK/out.tif" | od -An -tx1 | tr -d ' ')" == 49492a00 ]] ||
        fail "filehost wrote no TIFF"
    echo "ok   examples/iohost.c and examples/filehost.c built with pkg-config lumoio from the root"
fi

# The command and the module from the root.
if [[ -x "$ROOT/usr/bin/lumofx" ]]; then
    [[ "$("$ROOT/usr/bin/lumofx" --version)" == *"$VERSION"* ]] || fail "lumofx --version"
    "$ROOT/usr/bin/lumofx" -q rotate cw "$OUT/in.bmp" "$WORK/turned.bmp" || fail "lumofx rotate"
    # The manual page speaks of what is installed, not of the source tree (roff comments aside).
    if zcat "$ROOT/usr/share/man/man1/lumofx.1.gz" | grep -v '^\.\\"' |
        grep -n -E '(scripts|src|docs|tests|build)/'; then
        fail "the manual page names files of the source tree (above)"
    fi
    # The completion offers the operations and options of the command's --help.
    for words in "ro:rotate" "rotate --qual:--quality" "inf:info" "zz:"; do
        got=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _lumofx
            echo "${COMPREPLY[*]}"' _ "$ROOT/usr/share/bash-completion/completions/lumofx" \
            "$ROOT/usr/bin/lumofx" ${words%%:*})
        [[ "$got" == "${words#*:}" ]] || fail "completing 'lumofx ${words%%:*}' gives '$got'"
    done
fi
if [[ -n "$PYTHON" ]]; then
    got=$(cd "$OUT" && PYTHONPATH=$ROOT/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 \
        "$PYTHON" -c '
import sys, numpy, lumofx
assert lumofx.__file__.startswith(sys.argv[1]), lumofx.__file__
assert lumofx.rotate(numpy.zeros((3, 5, 3), numpy.uint8), "cw").shape == (5, 3, 3)
print(lumofx.__version__)' "$ROOT/") || fail "the module from the root does not run"
    [[ "$got" == "$VERSION" ]] || fail "lumofx.__version__ is '$got', not $VERSION"
fi
((status == 0)) && echo "ok   the command and the module run from the unpacked packages"
exit $status
