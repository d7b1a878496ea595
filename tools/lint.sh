#!/usr/bin/env bash
# House-rule lint. Fails (status 1) and prints file:line for every violation.
#
# In the engine (zorbel3/): no exceptions, no RTTI, no iostreams or printing to
# standard output, no `using namespace`, no goto or setjmp/longjmp, no allocating
# standard containers unless they run on zorbel::EngineAllocator, no machine paths.
# Everywhere: no references to the design documents by section number.
# Layering (tools/check-includes.sh): includes follow each README's allow-list.
#
# A line may opt out of one check with a trailing comment "lint: allow <reason>".
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
files() { git ls-files --cached --others --exclude-standard -- "$@" 2>/dev/null | while read -r f; do [ -f "$f" ] && echo "$f"; done; }

# check NAME PATTERN FILES...: report lines matching PATTERN (Perl regex) outside
# line comments, unless they carry the opt-out marker.
check() {
  local name="$1" pattern="$2"
  shift 2
  local hits
  hits="$(printf '%s\n' "$@" | grep -v '^$' | xargs -r grep -n -P -H -- "$pattern" 2>/dev/null |
          grep -v 'lint: allow' |
          awk -F: '{ line=$0; sub(/^[^:]*:[^:]*:/, "", line); sub(/\/\/.*/, "", line);
                     if (line ~ /[^[:space:]]/) print }' |
          grep -P -- "$pattern" 2>/dev/null || true)"
  # The second grep re-applies the pattern to the comment-stripped text.
  if [ -n "$hits" ]; then
    echo "lint: $name:" >&2
    echo "$hits" | sed 's/^/  /' >&2
    status=1
  fi
}

mapfile -t engine < <(files 'zorbel3/*.cc' 'zorbel3/*.h')

check "exceptions are not used in the engine" '\bthrow\b|\btry\s*\{|\bcatch\s*\(' "${engine[@]}"
check "RTTI is not used in the engine" '\bdynamic_cast\b|\btypeid\b' "${engine[@]}"
check "no iostreams in the engine" '#\s*include\s*<(iostream|fstream|sstream|ostream|istream)>|std::(cout|cerr|clog)\b' "${engine[@]}"
check "the engine does not print to standard output" '(^|[^_a-zA-Z0-9])(printf|puts|putchar)\s*\(|fprintf\s*\(\s*stdout' "${engine[@]}"
check "no using namespace" '\busing\s+namespace\b' "${engine[@]}"
check "no goto, setjmp or longjmp" '\bgoto\b|\b(setjmp|longjmp|sigsetjmp|siglongjmp)\b' "${engine[@]}"
check "standard containers only with zorbel::EngineAllocator" \
  '^(?!.*EngineAllocator).*std::(string|vector|map|multimap|unordered_map|set|multiset|unordered_set|list|forward_list|deque|basic_string|shared_ptr|make_shared|function)\b(?!_view)' \
  "${engine[@]}"
check "no machine paths in the engine" '"/(home|root|Users|work|mnt)/' "${engine[@]}"

# Layering: each subsystem includes only what its README allows, and no
# headers include each other.
tools/check-includes.sh || status=1

mapfile -t everything < <(files)
check "no references to design-document sections" '\b[Pp]arts? [0-9]+\.[0-9]+\b' "${everything[@]}"

exit "$status"
