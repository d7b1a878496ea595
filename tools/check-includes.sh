#!/usr/bin/env bash
# Layering check, run by tools/lint.sh. Fails (status 1) and prints file:line
# for every include a subsystem may not make, and for every cycle among the
# engine's headers.
#
# Each directory with a README.md under zorbel3/ (and shell/) states in its
# "May call" section which headers of other subsystems its files include, on
# a line that starts with "Includes:" and may continue on the following lines
# up to a blank line. Entries are separated by commas:
#   X          the subsystem's interface header, zorbel3/X/X.h
#   X/*        any header of X except its internal ones (*_int.h)
#   X/name.h   that one header (a shared record such as api/connection.h)
#   none       nothing besides the public header
# A file may always include headers of its own directory and the public
# header zorbel3/zorbel3.h; no file includes another directory's *_int.h.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
report() {
  echo "lint: $1:" >&2
  printf '%s\n' "$2" | sed 's/^/  /' >&2
  status=1
}

# The "Includes:" entries of README $1, one per line.
allowed_entries() {
  awk '
    /^Includes:/ { on = 1; sub(/^Includes:/, "") }
    on && /^[[:space:]]*$/ { exit }
    on { print }
  ' "$1" | tr ',' '\n' | sed 's/^[[:space:]]*//; s/[[:space:]]*$//; s/`//g' | grep -v '^$'
}

# allowed ENTRIES... HEADER: whether HEADER (a path below zorbel3/) is allowed.
allowed() {
  local header="${!#}" entry dir
  dir="${header%%/*}"
  for entry in "${@:1:$#-1}"; do
    case "$entry" in
      none) ;;
      */\*) [ "$dir" = "${entry%/\*}" ] && [[ "$header" != *_int.h ]] && return 0 ;;
      */*) [ "$header" = "$entry" ] && return 0 ;;
      *) [ "$header" = "$entry/$entry.h" ] && return 0 ;;
    esac
  done
  return 1
}

files() { git ls-files --cached --others --exclude-standard -- "$@" 2>/dev/null | while read -r f; do [ -f "$f" ] && echo "$f"; done; }

bad=""
for readme in zorbel3/*/README.md shell/README.md; do
  [ -f "$readme" ] || continue
  subdir="$(dirname "$readme")"
  sub="$(basename "$subdir")"
  mapfile -t entries < <(allowed_entries "$readme")
  if [ "${#entries[@]}" -eq 0 ]; then
    bad+="$readme: no \"Includes:\" line in its \"May call\" section"$'\n'
    continue
  fi
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    header="$(printf '%s' "$rest" | sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"zorbel3\/([^"]*)".*/\1/')"
    [ "$header" = "zorbel3.h" ] && continue
    hdir="${header%%/*}"
    if [ "$hdir" = "$sub" ] && [ "$subdir" != shell ]; then
      continue
    fi
    if [[ "$header" == *_int.h ]]; then
      bad+="$file:$line: includes $header, internal to ${hdir}/"$'\n'
    elif ! allowed "${entries[@]}" "$header"; then
      bad+="$file:$line: includes $header, which $readme does not list"$'\n'
    fi
  done < <(files "$subdir/*.cc" "$subdir/*.h" "$subdir/*.y" |
           xargs -r grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"zorbel3/' 2>/dev/null)
done
[ -n "$bad" ] && report "includes outside the allow-list of the subsystem's README" "${bad%$'\n'}"

# Cycles among headers: every edge "includer included" goes to tsort, which
# names the files of a loop.
edges="$(files 'zorbel3/*.h' 'zorbel3/*.cc' 'zorbel3/*.y' |
         xargs -r grep -H -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"zorbel3/[^"]*"' |
         sed -E 's/^([^:]*):.*"(zorbel3\/[^"]*)"/\1 \2/')"
loops="$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null | grep -v '^tsort: -: input contains a loop:$' || true)"
[ -n "$loops" ] && report "headers that include each other (a cycle)" "$(printf '%s' "$loops" | sed 's/^tsort: //')"

exit "$status"
