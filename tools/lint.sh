#!/usr/bin/env bash
# House-rule lint. Fails (status 1) and prints file:line for every violation.
#
# In the engine's code (zorbel3/, the grammar's C++ included), outside comments:
# no exceptions, no RTTI, no iostreams or printing to standard output, no
# `using namespace`, no goto or setjmp/longjmp, no allocating standard
# containers unless they run on zorbel::EngineAllocator.
# In every file, comments and documents included: no machine paths, no
# references to the design documents by section number.
# Layering (tools/check-includes.sh): includes follow each README's allow-list.
#
# A line may opt out of one check with a trailing comment "lint: allow <reason>".
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
files() { git ls-files --cached --others --exclude-standard -- "$@" 2>/dev/null | while read -r f; do [ -f "$f" ] && echo "$f"; done; }

# report NAME HITS: prints the violations found by one check.
report() {
  if [ -n "$2" ]; then
    echo "lint: $1:" >&2
    echo "$2" | sed 's/^/  /' >&2
    status=1
  fi
}

# scan MODE PATTERN FILES...: prints file:line:text for every line that matches
# PATTERN (a Perl regex) and does not carry the opt-out marker. In mode "code"
# the pattern is matched against the line with its comments removed (a "//"
# comment to the end of the line and "/* ... */" on the line), so prose may
# name what code must not use; in mode "text" against the whole line.
scan() {
  local mode="$1" pattern="$2"
  shift 2
  [ $# -gt 0 ] || return 0
  LINT_MODE="$mode" LINT_PATTERN="$pattern" perl -ne '
    BEGIN { $re = qr/$ENV{LINT_PATTERN}/; $code = $ENV{LINT_MODE} eq "code"; }
    if (!/lint: allow/) {
      my $subject = $_;
      if ($code) { $subject =~ s{/\*.*?\*/}{}g; $subject =~ s{//.*}{}; }
      if ($subject =~ $re) { chomp; print "$ARGV:$.:$_\n"; }
    }
    close ARGV if eof;
  ' -- "$@"
}

# check NAME PATTERN FILES...: code constructs, outside comments.
check() {
  local name="$1" pattern="$2"
  shift 2
  report "$name" "$(scan code "$pattern" "$@")"
}

# check_text NAME PATTERN FILES...: anywhere on the line, comments included.
check_text() {
  local name="$1" pattern="$2"
  shift 2
  report "$name" "$(scan text "$pattern" "$@")"
}

# The engine's C++, including the rule actions and helpers of the grammar.
mapfile -t engine < <(files 'zorbel3/*.cc' 'zorbel3/*.h' 'zorbel3/*.y')

check "exceptions are not used in the engine" '\bthrow\b|\btry\s*\{|\bcatch\s*\(' "${engine[@]}"
check "RTTI is not used in the engine" '\bdynamic_cast\b|\btypeid\b' "${engine[@]}"
check "no iostreams in the engine" '#\s*include\s*<(iostream|fstream|sstream|ostream|istream)>|std::(cout|cerr|clog)\b' "${engine[@]}"
check "the engine does not print to standard output" '(^|[^_a-zA-Z0-9])(printf|puts|putchar)\s*\(|fprintf\s*\(\s*stdout' "${engine[@]}"
check "no using namespace" '\busing\s+namespace\b' "${engine[@]}"
check "no goto, setjmp or longjmp" '\bgoto\b|\b(setjmp|longjmp|sigsetjmp|siglongjmp)\b' "${engine[@]}"
check "standard containers only with zorbel::EngineAllocator" \
  '^(?!.*EngineAllocator).*std::(string|vector|map|multimap|unordered_map|set|multiset|unordered_set|list|forward_list|deque|basic_string|shared_ptr|make_shared|function)\b(?!_view)' \
  "${engine[@]}"

# Layering: each subsystem includes only what its README allows, and no
# headers include each other.
tools/check-includes.sh || status=1

mapfile -t everything < <(files)
check_text "no machine paths" '(^|[^A-Za-z0-9_.~-])/(home|root|Users|work|mnt)/' "${everything[@]}"
check_text "no references to design-document sections" '\b[Pp]arts? [0-9]+\.[0-9]+\b' \
  "${everything[@]}"

exit "$status"
