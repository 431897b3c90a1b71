#!/usr/bin/env bash
# Checks the export and import tables of the two DLLs:
#   check-exports.sh OBJDUMP LumoFx.dll LumoBase.dll LumoFx.def
# LumoFx.dll exports exactly the names of LumoFx.def (made from src/api/operations.inc),
# undecorated, each at its ordinal, and imports LumoBase.dll and Windows system libraries only;
# LumoBase.dll imports system libraries only. No mingw runtime DLL (libstdc++, libgcc, winpthread)
# may be needed, and no function of the posix thread library may be linked in (it imports system
# functions the library never calls). Both headers declare Windows 7 (6.1) as the OS and subsystem
# version.
set -euo pipefail
OBJDUMP=$1
FX=$2
BASE=$3
DEF=$4
SYSTEM_DLLS='^(kernel32|user32|gdi32|msvcrt|advapi32|ntdll)\.dll$'
status=0

# exports DLL: "ordinal name" lines of the export name table, by ordinal. objdump shows each
# name with its ordinal less the ordinal base.
exports() {
    "$OBJDUMP" -p "$1" | awk '
        /^Ordinal Base/ { ordinal_base = $3 }
        /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
        on && match($0, /^[ \t]*\[ *[0-9]+\] [^ ]+$/) {
            line = $0; gsub(/[][]/, " ", line); split(line, f, " ");
            print f[1] + ordinal_base, f[2]; next }
        on { on = 0 }' | sort -n
}

# imports DLL: the names of the DLLs it imports, one a line.
imports() {
    "$OBJDUMP" -p "$1" | awk '/DLL Name:/ { print $3 }'
}

# The ordinal base and the address table: one entry per export, base 1.
fx_dump=$("$OBJDUMP" -p "$FX")
base=$(awk '/^Ordinal Base/ { print $3 }' <<<"$fx_dump")
mapfile -t got < <(exports "$FX")
# "ordinal name" of each "Name[@bytes] @ordinal" line of the definition file.
mapfile -t want < <(awk '$2 ~ /^@[0-9]+$/ { n = $1; sub(/@[0-9]+$/, "", n);
        print substr($2, 2) + 0, n }' "$DEF" | sort -n)
if ((${#want[@]} < 19)); then
    echo "FAIL $DEF lists ${#want[@]} exports, fewer than the 19 of ordinals 1-19"
    status=1
fi
if [[ "$base" != "1" ]]; then
    echo "FAIL LumoFx.dll: ordinal base $base, not 1"
    status=1
fi
if [[ "$(printf '%s\n' "${got[@]}")" != "$(printf '%s\n' "${want[@]}")" ]]; then
    echo "FAIL LumoFx.dll exports:"
    diff <(printf '%s\n' "${want[@]}") <(printf '%s\n' "${got[@]}") || true
    status=1
else
    echo "ok   LumoFx.dll exports the ${#want[@]} names of $(basename "$DEF") at their ordinals"
fi
addresses=$(awk '/^Export Address Table -- / { on = 1; next }
    on && /\+base\[/ { n++; next } on { on = 0 } END { print n + 0 }' <<<"$fx_dump")
if [[ "$addresses" != "${#want[@]}" ]]; then
    echo "FAIL LumoFx.dll: $addresses export addresses, not ${#want[@]}"
    status=1
fi

check_imports() {
    local dll=$1 allowed=$2
    local bad=()
    while read -r name; do
        [[ -z "$name" ]] && continue
        lower=${name,,}
        if [[ ! "$lower" =~ $SYSTEM_DLLS && ! "$lower" =~ $allowed ]]; then
            bad+=("$name")
        fi
    done < <(imports "$dll")
    if ((${#bad[@]})); then
        echo "FAIL $(basename "$dll") imports ${bad[*]}"
        status=1
    else
        echo "ok   $(basename "$dll") imports: $(imports "$dll" | tr '\n' ' ')"
    fi
}
check_imports "$FX" '^lumobase\.dll$'
check_imports "$BASE" '^$'

# imported_functions DLL: the names of the functions it imports, one a line.
imported_functions() {
    "$OBJDUMP" -p "$1" | awk '/DLL Name:/ { on = 1; next }
        on && /^\t[ ]*[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_]/ { print $3 }'
}
# The functions that only the posix thread library's thread control, clock setting and affinity
# calls import.
UNUSED_IMPORTS='^(SetSystemTime|SetProcessAffinityMask|SuspendThread|SetThreadContext|GetThreadContext)$'
for dll in "$FX" "$BASE"; do
    name=$(basename "$dll")
    mapfile -t functions < <(imported_functions "$dll")
    if ((${#functions[@]} < 5)); then
        echo "FAIL $name: the import table could not be read"
        status=1
        continue
    fi
    unused=$(printf '%s\n' "${functions[@]}" | grep -E "$UNUSED_IMPORTS" | tr '\n' ' ' || true)
    if [[ -n "$unused" ]]; then
        echo "FAIL $name imports functions the library never calls: $unused"
        status=1
    else
        echo "ok   $name imports ${#functions[@]} functions, none of the thread library's"
    fi
    headers=$("$OBJDUMP" -p "$dll" | awk '/^Major(OSystem|Subsystem)Version|^Minor(OSystem|Subsystem)Version/ {
        printf "%s=%s ", $1, $2 }')
    want="MajorOSystemVersion=6 MinorOSystemVersion=1 MajorSubsystemVersion=6 MinorSubsystemVersion=1 "
    if [[ "$headers" != "$want" ]]; then
        echo "FAIL $name: PE header versions $headers, not $want"
        status=1
    else
        echo "ok   $name requires Windows 6.1 in its PE header"
    fi
done
if ! imports "$FX" | grep -qix 'LumoBase.dll'; then
    echo "FAIL LumoFx.dll does not import LumoBase.dll"
    status=1
fi
mapfile -t base_got < <(exports "$BASE" | awk '{ print $2 }' | sort)
base_want=(DibNumColors InvertLine0 InvertLine1 InvertLine4 InvertLine8 IsGrayImage
    LumoBaseSetProgressHooks LumoBaseSetThreadProgressHooks PercentDlgClose PercentDlgOpen
    PercentDlgProcess)
if [[ "$(printf '%s\n' "${base_got[@]}")" != "$(printf '%s\n' "${base_want[@]}" | sort)" ]]; then
    echo "FAIL LumoBase.dll exports: ${base_got[*]}"
    status=1
else
    echo "ok   LumoBase.dll exports its ${#base_want[@]} names undecorated"
fi
exit $status
