#!/usr/bin/env bash
# How closely `brelixctl update --limit RATE` keeps to its limit, and what the limit costs in CPU
# time. For each limit, a game sized to take about BENCH_LIMIT_SECONDS at that rate and shaped as
# the game is (a quarter of its bytes in files of 1 to 100 KiB, the rest in 3 archives; no two
# files alike, so the progress counts only bytes received) is published, served by nginx over
# HTTPS on 127.0.0.1, and installed into an empty folder three times in each run, the order
# rotating:
#   - by `brelixctl --json update --limit RATE`, its progress events stamped as their lines
#     arrive (bench/limit_rates.py): the rates of the 10-second windows, sliding over the whole
#     run (from its first event to the first that shows every byte; between two events the bytes
#     are taken as arriving evenly), the fastest and the slowest against the limit; the whole
#     run's rate against the limit; and its CPU time (user + system);
#   - by `brelixctl --json update` without a limit: the reference for that CPU time;
#   - by the same without a limit from a server that paces it (nginx's limit_rate, a quarter of
#     the limit for each response, so the archives take as long as the limited update): for scale,
#     what an update as slow costs in CPU time without the limiter's work. Over loopback, the
#     kernel's work of sending what a paused transfer holds back is done when the transfer reads
#     again, in the launcher's time, where a paced server pays for it in its own: so the CPU time
#     of launcher and nginx together is measured too, the fair comparison of the two.
#
# usage: bench/limit_bench.sh [BUILD_DIR]
#   BUILD_DIR            as for bench/update_bench.sh (default build/bench-release)
#   BENCH_LIMITS         the limits, default "1M 10M 50M" (bytes a second; k, M, G of 1000)
#   BENCH_LIMIT_SECONDS  how long each limited update is to take, default 30; the games' sizes
#                        follow (30 MB, 300 MB and 1.5 GB by default)
#   BENCH_RUNS           runs of each limit, default 5
#   BENCH_SAMPLES        a file to append every measurement to (see bench/stats.sh), for
#                        scripts/bench; default: only the table is printed
#   BENCH_EVENTS         a folder to keep each limited run's stamped events in ("LIMIT-RUN.tsv":
#                        seconds, done, total); default: they go with the work folder
#   BENCH_DIR            where the generated data goes, default a new folder under /tmp; removed
#                        at the end
# Needs nginx, perl and python3 (scripts/setup installs them).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
limits="${BENCH_LIMITS:-1M 10M 50M}"
seconds="${BENCH_LIMIT_SECONDS:-30}"
runs="${BENCH_RUNS:-5}"
events_dir="${BENCH_EVENTS:-}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS must be a positive number, not '$runs'" >&2; exit 2; }
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_LIMIT_SECONDS must be a positive number" >&2; exit 2; }
. "$src/bench/stats.sh"
key="$src/tests/support/test-manifest-key.pem"
rates="$src/bench/limit_rates.py"
window=10

# A limit in bytes a second, as brelixctl reads it: 1M is 1,000,000.
bytes_per_second() {
  awk -v r="$1" 'BEGIN {
    unit = substr(r, length(r)); f = (unit == "k" ? 1e3 : unit == "M" ? 1e6 : unit == "G" ? 1e9 : 1)
    if (f > 1) r = substr(r, 1, length(r) - 1)
    if (r !~ /^[0-9]+(\.[0-9]+)?$/) exit 1
    printf "%.0f\n", r * f }'
}
for limit in $limits; do
  bytes_per_second "$limit" >/dev/null || { echo "not a limit: '$limit' (digits and k, M or G)" >&2; exit 2; }
done

. "$src/bench/serve.sh"
use_build

work="${BENCH_DIR:-$(mktemp -d /tmp/brelix-limit-bench.XXXXXX)}"
mkdir -p "$work"
trap 'stop_nginx; rm -rf "$work"' EXIT
[ -z "$events_dir" ] || mkdir -p "$events_dir"
samples="${BENCH_SAMPLES:-$work/samples.tsv}"
: >>"$samples"

# A game of BYTES bytes: a quarter of them in files of 1 to 100 KiB (make_game's, none repeating
# another), the rest in 3 archives of equal size: make_limit_game DIR BYTES.
make_limit_game() {
  local dir="$1" bytes="$2" small archive i
  make_game "$dir" $((bytes / 4 / 51712)) 1024 102400 0
  small=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  archive=$(((bytes - small) / 3))
  for i in 1 2 3; do
    head -c "$archive" /dev/urandom >"$dir/Data/archive$i.pak"
  done
}

# One update into an empty folder, with brelixctl's arguments after LIMIT's (empty: no limit):
# "CPU WALL" on standard output, the stamped events in EVENTS: install LAUNCHER EVENTS [ARGS...].
install() {
  local launcher="$1" events="$2"
  shift 2
  # The archives, few files but most of the bytes, go at once; the small files are retired. Kept
  # whole, the installs of the 1.5 GB game (three a run) would fill the page cache within a few
  # runs, and the kernel would reclaim it during the next ones, on their CPU time.
  [ ! -d "$launcher/Game" ] || find "$launcher/Game" -type f -size +1M -delete
  retire "$launcher/Game"
  rm -f "$launcher/launcher.json"
  "$launcher/brelixctl" check >/dev/null
  sync  # nothing of the run before waits to be written back
  local server_before
  server_before=$(nginx_cpu)
  python3 "$rates" run "$events" "$launcher/brelixctl" --json update "$@" 2>"$work/update.err" ||
    { echo "failed: brelixctl update $* ($(tail -3 "$work/update.err"))" >&2; exit 1; }
  awk -v a="$server_before" -v b="$(nginx_cpu)" 'BEGIN { printf "%.6f\n", b - a }' >"$work/server_cpu"
}

for limit in $limits; do
  rate=$(bytes_per_second "$limit")
  game_bytes=$((rate * seconds))
  echo "load average before limit $limit: $(load_average)"
  echo "== limit $limit ($rate bytes a second), a game of $game_bytes bytes, load average $(load_average)" >&2
  game="$work/game-$limit" store="$work/store-$limit" launcher="$work/launcher-$limit"
  make_limit_game "$game" "$game_bytes"
  publish "$game" "$store"
  find "$store/o" -type f -exec cat {} + >/dev/null  # the store in the page cache, as after publishing
  start_nginx "$store"
  new_launcher "$launcher"
  key_of="limit|$limit"
  for ((run = 1; run <= runs; run++)); do
    ways=(limited unlimited paced)
    order=("${ways[@]:(run - 1) % 3}" "${ways[@]:0:(run - 1) % 3}")
    for way in "${order[@]}"; do
      events="$work/events.tsv"
      case "$way" in
        limited)
          sample "$samples" "$key_of|load" "$run" "$(cut -d' ' -f1 /proc/loadavg)"
          install "$launcher" "$events" --limit "$limit" >"$work/measured"
          [ -z "$events_dir" ] || cp "$events" "$events_dir/$limit-$run.tsv"
          python3 "$rates" windows "$rate" "$window" <"$events" >"$work/windows"
          read -r fastest slowest worst_at run_ratio run_seconds received <"$work/windows"
          sample "$samples" "$key_of|fastest" "$run" "$fastest"
          sample "$samples" "$key_of|slowest" "$run" "$slowest"
          sample "$samples" "$key_of|worst" "$run" \
            "$(awk -v f="$fastest" -v s="$slowest" 'BEGIN { d = (f - 1 > 1 - s ? f - 1 : 1 - s); printf "%.5f", d * 100 }')"
          sample "$samples" "$key_of|worst_at" "$run" "$worst_at"
          sample "$samples" "$key_of|run_ratio" "$run" "$run_ratio"
          sample "$samples" "$key_of|run_seconds" "$run" "$run_seconds"
          sample "$samples" "$key_of|limit" "$run" "$rate"
          sample "$samples" "$key_of|bytes" "$run" "$received" ;;
        unlimited)
          install "$launcher" "$events" >"$work/measured" ;;
        paced)
          # The archives are a quarter of the game each: at a quarter of the limit apiece they take
          # as long as the limited update; the small files come in sooner.
          stop_nginx
          start_nginx "$store" "" $((rate / 4))
          install "$launcher" "$events" >"$work/measured"
          stop_nginx
          start_nginx "$store" ;;
      esac
      read -r cpu wall <"$work/measured"
      sample "$samples" "$key_of|$way|cpu" "$run" "$cpu"
      sample "$samples" "$key_of|$way|wall" "$run" "$wall"
      sample "$samples" "$key_of|$way|both" "$run" \
        "$(awk -v c="$cpu" -v s="$(cat "$work/server_cpu")" 'BEGIN { printf "%.6f", c + s }')"
    done
    echo "limit $limit: run $run of $runs done" >&2
  done
  stop_nginx
  retire "$store" "$game" "$launcher"
done

format='%-6s %-7s %-22s %-24s %-24s %-24s %-20s %-22s %-22s %-22s %-22s %-22s %-22s %s\n'
printf "\n$format" limit game "run s (min–max)" "run rate / limit" "fastest 10 s / limit" "slowest 10 s / limit" \
  "worst, % off" "CPU s limited" "CPU s unlimited" "CPU ratio" "CPU s paced (run s)" "CPU ratio to paced" \
  "with nginx: limited" "with nginx, to paced"
for limit in $limits; do
  k="limit|$limit"
  printf "$format" "$limit" "$(stats "$samples" "$k|bytes" | awk '{ printf "%.0f MB", $1 / 1e6 }')" \
    "$(spread "$samples" "$k|run_seconds" '%.2f')" "$(spread "$samples" "$k|run_ratio" '%.4f')" \
    "$(spread "$samples" "$k|fastest" '%.4f')" "$(spread "$samples" "$k|slowest" '%.4f')" \
    "$(spread "$samples" "$k|worst" '%.2f')" "$(spread "$samples" "$k|limited|cpu" '%.3f')" \
    "$(spread "$samples" "$k|unlimited|cpu" '%.3f')" "$(ratio_spread "$samples" "$k|limited|cpu" "$k|unlimited|cpu")" \
    "$(stats "$samples" "$k|paced|cpu" | awk '{ printf "%.3f", $1 }') ($(stats "$samples" "$k|paced|wall" | awk '{ printf "%.1f", $1 }'))" \
    "$(ratio_spread "$samples" "$k|limited|cpu" "$k|paced|cpu")" "$(spread "$samples" "$k|limited|both" '%.3f')" \
    "$(ratio_spread "$samples" "$k|limited|both" "$k|paced|both")"
done
echo "(medians of $runs runs, in brackets the lowest and highest; rates over the limit, 1 is on it;"
echo " the windows are ${window} s long, sliding over the whole run; worst: the window farthest off"
echo " the limit, in percent of it; CPU: user + system time of each update, the limited one over the"
echo " unlimited one of the same run, and over the one the server paced; with nginx: the launcher's"
echo " and nginx's CPU time together, the limited update's over the paced one's)"
