#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says; lists the files
# that are not and exits 1. With --fix, formats them in place instead.
#
#   scripts/check-format.sh          # check
#   scripts/check-format.sh --fix    # reformat the tracked files
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
clang_format="${CLANG_FORMAT:-clang-format}"
command -v "$clang_format" >/dev/null || { echo "format: $clang_format not found (scripts/setup.sh installs it)" >&2; exit 2; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp')
else  # an exported tree: every C++ file but builds and caches
  mapfile -d '' files < <(find . \( -name build -o -name node_modules -o -name '.*' ! -name . \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -printf '%P\0' | sort -z)
fi
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 "$clang_format" -i
  exit 0
fi

# One clang-format per batch of files (its start-up costs more than checking a file). Each
# batch names the files that differ, in one short write so that parallel batches do not
# interleave; a batch that clang-format fails on without naming a file counts whole.
unformatted=$(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 40 sh -c '
    out=$("$0" --dry-run --Werror "$@" 2>&1 >/dev/null) && exit 0
    named=$(printf "%s\n" "$out" | sed -n "s/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p" | sort -u)
    if [ -n "$named" ]; then printf "%s\n" "$named"; else printf "%s\n" "$@"; fi' "$clang_format" |
  sort -u)
if [ -n "$unformatted" ]; then
  count=$(printf '%s\n' "$unformatted" | wc -l)
  printf '%s\n' "$unformatted" | sed 's/^/format: not formatted: /' >&2
  echo "format: $count of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --fix)" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
