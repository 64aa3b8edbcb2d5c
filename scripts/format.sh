#!/usr/bin/env bash
# The house style of every C++ file in the repository (.clang-format), applied or checked
# with the clang-format of Debian's clang-format-16 package, so that every machine
# formats alike.
#
#   bash scripts/format.sh            # reformat the files in place
#   bash scripts/format.sh --check    # change nothing; list the files that differ, fail if any
#   bash scripts/format.sh FILE...    # only these files (with or without --check)
EXTRA_APT_PACKAGES="clang-format-16 ${EXTRA_APT_PACKAGES:-}"
SETUP_PYTHON=0 source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

CLANG_FORMAT=clang-format-16
version=$("$CLANG_FORMAT" --version)
case "$version" in
    *" version 16."*) ;;
    *) echo "expected clang-format 16, found: $version" >&2; exit 1 ;;
esac

check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
fi

if [ "$check" = 0 ]; then
    "$CLANG_FORMAT" -i "${files[@]}"
    echo "== formatted ${#files[@]} files"
    exit 0
fi

differ=()
for f in "${files[@]}"; do
    "$CLANG_FORMAT" "$f" | cmp -s - "$f" || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    echo "== ${#differ[@]} of ${#files[@]} files differ from the house style (bash scripts/format.sh to fix):"
    for f in "${differ[@]}"; do
        echo "   $f ($("$CLANG_FORMAT" "$f" | diff "$f" - | grep -c '^<') lines)"
    done
    exit 1
fi
echo "== all ${#files[@]} C++ files follow the house style"
