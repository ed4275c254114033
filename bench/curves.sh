#!/usr/bin/env bash
# How an install's cost grows with the game: `brelixctl check && brelixctl update` into an empty
# folder against curl fetching the same objects (HTTP/2, --parallel-max 16), in medians of runs
# taking turns, for games of growing size; then a gnuplot picture of each curve beside its
# reference's, with the data beside it.
#   - against bytes: one file of each size of CURVE_MIB;
#   - against files: CURVE_FILES files of 200 bytes.
# Each point: wall time of both, and brelixctl's peak RSS (GNU time). Each curve's slope on a
# log-log scale is printed over its whole span and over its last two points (1: linear; the
# whole span's is lower where a fixed start-up cost weighs on the small points).
#
# usage: bench/curves.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR    a release build dialling https://127.0.0.1:PORT/ (made for 48451 when missing)
#   OUT_DIR      where the data (*.dat) and pictures (*.png) go, default docs/curves
#   CURVE_MIB    sizes of the one-file games in MiB, default "10 40 160 640"
#   CURVE_FILES  file counts of the many-file games, default "1000 4000 16000"
#   CURVE_RUNS   runs of each point, default 3
# Needs nginx, curl, GNU time and gnuplot (scripts/setup installs them).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
out="$(realpath -m "${2:-$src/docs/curves}")"
sizes="${CURVE_MIB:-10 40 160 640}"
counts="${CURVE_FILES:-1000 4000 16000}"
runs="${CURVE_RUNS:-3}"
ca="$src/tests/support/test-ca.pem"
key="$src/tests/support/test-manifest-key.pem"
. "$src/bench/serve.sh"
use_build
work="$(mktemp -d /tmp/brelix-curves.XXXXXX)"
trap 'stop_nginx; rm -rf "$work"' EXIT
mkdir -p "$out"
say() { printf '== %s\n' "$*" >&2; }
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One point: a game made by `make_game GAME ...`, installed by brelixctl and fetched by curl, each
# RUNS times in turn; prints "X brelixctl_s curl_s peak_rss_mib".
point() {  # point X COUNT MIN MAX
  local game="$work/game" store="$work/store" fetched="$work/fetched" t0 t1
  rm -rf "$game" "$store"
  make_game "$game" "$2" "$3" "$4" 0
  publish "$game" "$store"
  start_nginx "$store"
  find "$store/o" -type f ! -name '*.chunks' \
    -printf "url = \"https://127.0.0.1:$port/o/%P\"\noutput = \"$fetched/%f\"\n" >"$work/curl.list"
  local ours=() theirs=() rss=()
  for ((run = 0; run < runs; run++)); do
    new_launcher "$work/launcher"
    t0=$(date +%s.%N)
    (cd "$work/launcher" && ./brelixctl check >/dev/null &&
      /usr/bin/time -f %M -o "$work/rss" ./brelixctl update >/dev/null)
    t1=$(date +%s.%N)
    ours+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    rss+=("$(($(tail -n 1 "$work/rss") / 1024))")
    rm -rf "$fetched" && mkdir -p "$fetched"
    t0=$(date +%s.%N)
    curl --parallel --parallel-max 16 --http2 --no-progress-meter --cacert "$ca" -sS --fail -K "$work/curl.list"
    t1=$(date +%s.%N)
    theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  stop_nginx
  echo "$1 $(printf '%s\n' "${ours[@]}" | median) $(printf '%s\n' "${theirs[@]}" | median) \
$(printf '%s\n' "${rss[@]}" | median)"
}

say "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "# MiB brelixctl_s curl_s brelixctl_peak_rss_MiB (medians of $runs runs)"
  for mib in $sizes; do
    say "one file of $mib MiB"
    point "$mib" 1 $((mib << 20)) $((mib << 20))
  done
} >"$out/install_bytes.dat"
{
  echo "# files brelixctl_s curl_s brelixctl_peak_rss_MiB (medians of $runs runs)"
  for n in $counts; do
    say "$n files of 200 bytes"
    point "$n" "$n" 200 200
  done
} >"$out/install_files.dat"
say "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The slope of column COL against column 1 on a log-log scale: first point to last, and over the
# last two points.
slope() { grep -v '^#' "$1" | awk -v c="$2" 'NR == 1 { x = $1; y = $c } { px = lx; py = ly; lx = $1; ly = $c }
  END { printf "%.2f (last two points %.2f)", (log(ly) - log(y)) / (log(lx) - log(x)), (log(ly) - log(py)) / (log(lx) - log(px)) }'; }
for curve in install_bytes install_files; do
  data="$out/$curve.dat"
  what=$([ "$curve" = install_bytes ] && echo "MiB of one file" || echo "files of 200 bytes")
  gnuplot <<EOF
set terminal pngcairo size 800,500 noenhanced
set output "$out/$curve.png"
set logscale xy
set xlabel "$what"
set ylabel "seconds"
set y2label "peak RSS, MiB"
set y2tics
set ytics nomirror
set key top left
plot "$data" using 1:2 with linespoints title "brelixctl update", \
     "$data" using 1:3 with linespoints title "curl --parallel-max 16 --http2", \
     "$data" using 1:4 axes x1y2 with linespoints title "brelixctl peak RSS"
EOF
  echo "$curve: slope brelixctl $(slope "$data" 2), curl $(slope "$data" 3), peak RSS $(slope "$data" 4)"
done
