#!/usr/bin/env bash
# Runs every fuzz_<name> program of a fuzz build for a number of seconds,
# starting from tests/fuzz/corpus/<name> (with tests/fuzz/<name>.dict when
# there is one). New inputs go to the build's own
# corpus copy; crashes to <build>/crashes/<name>/.
# Usage: fuzz.sh <build dir> <seconds> [name...]
set -euo pipefail
build=$1 secs=$2
shift 2
root="$(cd "$(dirname "$0")/.." && pwd)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for b in "$build"/fuzz/fuzz_*; do [ -x "$b" ] && names+=("$(basename "$b" | sed 's/^fuzz_//')"); done
fi
for n in "${names[@]}"; do
  work="$build/corpus/$n" crashes="$build/crashes/$n"
  mkdir -p "$work" "$crashes"
  echo "== fuzz_$n for ${secs}s"
  dict=()
  [ -f "$root/tests/fuzz/$n.dict" ] && dict=(-dict="$root/tests/fuzz/$n.dict")
  "$build/fuzz/fuzz_$n" -max_total_time="$secs" -artifact_prefix="$crashes/" \
    -print_final_stats=1 "${dict[@]}" "$work" "$root/tests/fuzz/corpus/$n"
done
