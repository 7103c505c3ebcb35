#!/usr/bin/env bash
# Fails, naming them, when a C++ source of the repository is not as
# clang-format-14 would write it (style: .clang-format). The version is fixed
# so that every machine formats alike. With --fix, formats them in place.
#
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
command -v "$formatter" > /dev/null || { echo "check-format: $formatter is missing (scripts/install-deps.sh)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find supervisor utils net hal tests bench \( -name '*.cpp' -o -name '*.h' \))
if [ "${1:-}" = --fix ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  "$formatter" --dry-run --Werror "$f" > /dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "check-format: not formatted (scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} sources formatted"
