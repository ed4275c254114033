#!/usr/bin/env bash
# The summaries of bench/stats.sh on small samples files whose answers are known: medians of odd
# and even counts, ratios paired by run (a run only one side measured counts for the medians but
# not for the per-run range), goal counts, and derived per-run sums and minima.
set -euo pipefail
. "$(dirname "$0")/stats.sh"
file=$(mktemp)
trap 'rm -f "$file"' EXIT
failures=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: got '$2', expected '$3'" >&2
    failures=$((failures + 1))
  fi
}

# ours: 12 14 11 (and run 4, which the reference missed); reference: 10 10 11.
printf '%s\t%s\t%s\n' ours 2 14 ours 1 12 ours 3 11 ours 4 30 ref 1 10 ref 2 10 ref 3 11 odd 1 3 odd 2 1 odd 3 2 >"$file"
expect "median of an even count" "$(stats "$file" ours)" "13 11 30 4"
expect "median of an odd count" "$(stats "$file" odd)" "2 1 3 3"
expect "no samples" "$(stats "$file" none)" ""
# 13 / 10; per run 1.2, 1.4, 1.0; two runs at most 1.2.
expect "paired with a goal" "$(paired "$file" ours ref 1.2)" "1.3000 1.0000 1.4000 3 2"
expect "paired without a goal" "$(paired "$file" ours ref)" "1.3000 1.0000 1.4000 3 3"
expect "paired with no reference" "$(paired "$file" ours none)" ""
expect "spread" "$(spread "$file" ours '%.1f' s)" "13.0 s (11.0–30.0)"
expect "spread scaled" "$(spread "$file" ref '%.0f' ms 0.001)" "10000 ms (10000–11000)"
expect "ratio spread" "$(ratio_spread "$file" ours ref)" "1.30× (1.00–1.40)"

sum_runs "$file" sum ours ref
min_runs "$file" low ours ref
expect "sums of the runs both measured" "$(stats "$file" sum)" "22 22 24 3"
expect "lower of each run" "$(stats "$file" low)" "10 10 11 3"

((failures == 0)) && echo "bench/stats.sh: all cases pass"
exit $((failures > 0))
