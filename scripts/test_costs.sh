#!/usr/bin/env bash
# Writes cmake/test_costs.txt from the output of a whole `ctest` run of the
# sanitized build on two cores (`taskset -c 0,1 ctest -j4 | tee run.log`):
# the seconds of each test that took one or more, longest first. Names that
# carry a parameter's bytes change from build to build and are left out.
set -euo pipefail
log=${1:?usage: scripts/test_costs.sh <ctest output>}
out="$(dirname "$0")/../cmake/test_costs.txt"
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (.*[^.]) \.+ +Passed +([0-9.]+) sec$/\2\t\1/p' "$log" |
  grep -v -e 'byte object' -e '[][;\\]' |
  awk -F'\t' '$1 >= 1' | sort -t$'\t' -k1,1gr -k2 | uniq > "$out"
echo "$(wc -l < "$out") tests in $out"
