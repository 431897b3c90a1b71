# Shared by check-install.sh and check-deb.sh (sourced):
#   expected_patterns MANIFEST FEATURES LIBDIR VERSION   the manifest's patterns for this build
#   compare_with_manifest WHAT FILE...                   FAIL lines for missing and unexpected files
expected_patterns() {
    local manifest=$1 features=",$2," libdir=$3 version=$4
    local major=${version%%.*}
    local path parts part wanted
    while read -r path parts; do
        [[ -z "$path" || "$path" == \#* ]] && continue
        wanted=1
        for part in ${parts//,/ }; do
            [[ "$features" == *",$part,"* ]] || wanted=0
        done
        ((wanted)) || continue
        path=${path//@LIBDIR@/$libdir}
        path=${path//@VERSION@/$version}
        path=${path//@MAJOR@/$major}
        echo "$path"
    done <"$manifest"
}

# compare_with_manifest WHAT: reads the patterns from PATTERNS (an array) and the files from FILES
# (an array), prints a FAIL line for each pattern that matches no file and each file that no
# pattern matches, and returns 1 if there was any.
compare_with_manifest() {
    local what=$1 pattern file found bad=0
    for pattern in "${PATTERNS[@]}"; do
        found=0
        for file in "${FILES[@]}"; do
            # shellcheck disable=SC2053
            [[ "$file" == $pattern ]] && found=1 && break
        done
        if ((!found)); then
            echo "FAIL $what lacks $pattern"
            bad=1
        fi
    done
    for file in "${FILES[@]}"; do
        found=0
        for pattern in "${PATTERNS[@]}"; do
            # shellcheck disable=SC2053
            [[ "$file" == $pattern ]] && found=1 && break
        done
        if ((!found)); then
            echo "FAIL $what holds $file, which cmake/install-manifest.txt does not list"
            bad=1
        fi
    done
    return $bad
}
