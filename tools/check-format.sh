#!/usr/bin/env bash
# Checks (or with --fix, applies) clang-format on every C and C++ source of the
# project, and on the C++ inside the parser grammars (tools/format-grammar.sh).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' '*.c' |
                       while read -r f; do [ -f "$f" ] && echo "$f"; done)
mapfile -t grammars < <(git ls-files --cached --others --exclude-standard -- '*.y' |
                        while read -r f; do [ -f "$f" ] && echo "$f"; done)
status=0
if [ "${1:-}" = "--fix" ]; then
  [ "${#sources[@]}" -eq 0 ] || clang-format -i "${sources[@]}" || status=1
  [ "${#grammars[@]}" -eq 0 ] || tools/format-grammar.sh --fix "${grammars[@]}" || status=1
  exit "$status"
fi
[ "${#sources[@]}" -eq 0 ] || clang-format --dry-run --Werror "${sources[@]}" || status=1
[ "${#grammars[@]}" -eq 0 ] || tools/format-grammar.sh "${grammars[@]}" || status=1
exit "$status"
