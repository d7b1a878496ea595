#!/usr/bin/env bash
# Checks (or with --fix, applies) clang-format on the C++ inside parser grammar
# files (*.y), which clang-format cannot read as a whole.
#
#   tools/format-grammar.sh [--fix] GRAMMAR...
#
# A grammar holds two kinds of C++:
#  - blocks "%include {" / "%header {" ... "}" (the closing brace alone on its
#    line): whole declarations, formatted as a source file of their own;
#  - multi-line rule actions and destructors, a line ending in "{" up to a
#    line that is only "}": statements, formatted as the body of a function.
# One-line actions stay as written; like every grammar line they are held to
# the 100-column limit. Without --fix, prints a diff per file and fails when
# anything differs.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
# Action bodies are formatted inside a wrapper function, which must not be
# joined onto one line.
{ cat .clang-format; echo "AllowShortFunctionsOnASingleLine: None"; } >"$work/action-style"

# Splits $1 into numbered pieces under $2: NNNNN.g (grammar text, kept as is),
# NNNNN.u (a block of declarations) and NNNNN.a (an action body).
split_grammar() {
  awk -v dir="$2" '
    function piece(kind) { n++; file = sprintf("%s/%05d.%s", dir, n, kind) }
    BEGIN { piece("g"); state = "" }
    state == "" && /^%(include|header) \{$/ { print > file; close(file); piece("u"); state = "u"; next }
    state == "" && /\{$/ { print > file; close(file); piece("a"); state = "a"; next }
    state != "" && /^\}$/ { close(file); piece("g"); print > file; state = ""; next }
    { print > file }
    END { close(file) }
  ' "$1"
}

# Formats piece $1 into $2.
format_piece() {
  local piece="$1" out="$2"
  case "$piece" in
    *.g) cp "$piece" "$out" ;;
    *.u) clang-format --style=file --assume-filename=grammar.cc <"$piece" >"$out" ;;
    *.a)
      # Wrapped in a function so that the statements are indented as a body;
      # the wrapper's two lines are dropped again.
      { echo "void grammarAction() {"; cat "$piece"; echo "}"; } |
        clang-format --style="file:$work/action-style" --assume-filename=grammar.cc |
        sed '1d;$d' >"$out"
      ;;
  esac
}

for grammar in "$@"; do
  dir="$work/$(echo "$grammar" | tr '/' '_')"
  mkdir -p "$dir/in" "$dir/out"
  split_grammar "$grammar" "$dir/in"
  for piece in "$dir"/in/*; do
    [ -f "$piece" ] || continue
    format_piece "$piece" "$dir/out/$(basename "$piece")" || status=1
  done
  cat "$dir"/out/* >"$dir/formatted"
  if [ "$fix" -eq 1 ]; then
    cmp -s "$dir/formatted" "$grammar" || cp "$dir/formatted" "$grammar"
  elif ! diff -u --label "$grammar" --label "$grammar (formatted)" "$grammar" "$dir/formatted"; then
    echo "format: $grammar differs from clang-format in its C++ blocks" >&2
    status=1
  fi
  long="$(awk 'length($0) > 100 { print FILENAME ":" NR ": longer than 100 columns" }' "$grammar")"
  if [ -n "$long" ]; then
    echo "$long" >&2
    status=1
  fi
done
exit "$status"
