#!/usr/bin/env bash
# Checks (or with --fix, applies) clang-format on every C and C++ source of the project.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' '*.c' |
                       while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ "${#sources[@]}" -eq 0 ] && exit 0
if [ "${1:-}" = "--fix" ]; then
  exec clang-format -i "${sources[@]}"
fi
clang-format --dry-run --Werror "${sources[@]}"
