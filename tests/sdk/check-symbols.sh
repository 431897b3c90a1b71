#!/usr/bin/env bash
# Checks that a shared library exports exactly the names of its committed list:
#   check-symbols.sh LIBRARY LIST
# LIST holds one name a line (# starts a comment, order free). Names that begin with "_" belong to
# the compiler and its runtime and are not listed. Each difference is reported with the line to add
# to or remove from LIST.
set -euo pipefail
LIB=$1
LIST=$2
NAME=$(basename "$LIB")
SHOWN=$LIST
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[[ "$LIST" == "$ROOT/"* ]] && SHOWN=${LIST#"$ROOT/"}

mapfile -t exported < <(nm -D --defined-only "$LIB" | awk 'NF >= 3 { print $3 }' |
    sed 's/@.*//' | grep -v '^_' | LC_ALL=C sort -u)
if [[ ! -f "$LIST" ]]; then
    echo "FAIL $SHOWN is missing: create it with the names $NAME exports, one a line:"
    printf '    %s\n' "${exported[@]}"
    exit 1
fi
mapfile -t listed < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$LIST" | grep -v '^$' |
    LC_ALL=C sort -u)

status=0
# A list made from src/api/operations.inc is mended there, by a row.
FIX="add the line '\$name' to $SHOWN"
[[ "$LIST" == */generated/* ]] && FIX="add its row to src/api/operations.inc"
while read -r name; do
    echo "FAIL $NAME exports $name, which $SHOWN does not list: ${FIX//\$name/$name}" \
        "(or, if it is not meant to be public, keep it out of the library's exports)"
    status=1
done < <(LC_ALL=C comm -23 <(printf '%s\n' "${exported[@]}") <(printf '%s\n' "${listed[@]}"))
while read -r name; do
    echo "FAIL $SHOWN lists $name, which $NAME does not export: remove the line '$name' from" \
        "$SHOWN (or export it again)"
    status=1
done < <(LC_ALL=C comm -13 <(printf '%s\n' "${exported[@]}") <(printf '%s\n' "${listed[@]}"))
if ((status == 0)); then
    echo "ok   $NAME exports the ${#exported[@]} names of $SHOWN"
fi
exit $status
