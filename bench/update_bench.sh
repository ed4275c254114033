#!/usr/bin/env bash
# Times the launcher against the usual tools on the same data, page cache warm. Every measurement
# is repeated (BENCH_RUNS times); in each run the launcher and its references take turns, so each
# run's pair saw the same load. The table gives the median of each command with its range, and
# the ratio of the medians with the lowest and highest ratio of one run.
#   - `brelixctl update` into an empty game folder vs `curl --parallel --parallel-max 16` (HTTP/2
#     and HTTP/1.1) fetching the same objects from nginx over HTTPS on 127.0.0.1, then
#     `openssl dgst -sha256` of the fetched objects (curl's CPU time plus this is what the
#     update's CPU time is held against); `aria2c -j16` once for scale (when installed): wall
#     time, MB/s, CPU time, peak RSS, and the bytes the launcher wrote (wchar of /proc/PID/io);
#   - `brelixctl check --repair` of the installed folders vs `openssl dgst -sha256` and `sha256sum`;
#   - `brelixctl check` of an unchanged install of the `many` profile vs
#     `find DIR -type f -printf '%s %T@\n'`, and vs that find followed by curl fetching the
#     manifest pair (manifest.json, manifest.sig) from the same server: work no launcher can avoid.
# Profiles: "small" (5,000 files, ~150 MiB, some sharing content), "large" (8 files, ~1.5 GiB),
# "many" (100,000 files of 200 bytes: the update into an empty folder, then the unchanged check),
# "mixed" (3 files of 100 MiB beside 2,000 of 1 to 100 KiB, as the game is shaped: the update
# only, and the bytes nginx sent during it, its $body_bytes_sent summed, against the objects it
# had to fetch).
#
# usage: bench/update_bench.sh [BUILD_DIR]
#   BUILD_DIR   a release build whose patch URL is https://127.0.0.1:PORT/ with the test CA;
#               made for port 48451 (brelixctl and brelix-publish only) when it has none yet.
#               Default: build/bench-release.
#   BENCH_PROFILES    profiles to run, default "small large many mixed"
#   BENCH_RUNS        runs of each measurement, default 5 (aria2c runs once); a warm-up run of
#                     each check comes first and does not count
#   BENCH_MANY_FILES  files of the `many` profile, default 100000 (a smaller count for a short run)
#   BENCH_SAMPLES     a file to append every measurement to ("KEY<TAB>RUN<TAB>VALUE", see
#                     bench/stats.sh), for scripts/bench; default: only the table is printed
#   BENCH_DIR         where the generated data goes, default a new folder under /tmp; it is
#                     removed at the end.
#   BENCH_AGAINST     another build's brelixctl (made for the same port and CA): instead of the
#                     rows above, each profile's update by this build and by that one in paired
#                     runs, the order alternating; the ratio is this build's time over that one's
# Needs nginx, curl, openssl and GNU time (scripts/setup installs them).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
profiles="${BENCH_PROFILES:-small large many mixed}"
runs="${BENCH_RUNS:-5}"
many_files="${BENCH_MANY_FILES:-100000}"
against="${BENCH_AGAINST:-}"
[ -z "$against" ] || [ -x "$against" ] || { echo "BENCH_AGAINST must name a brelixctl, not '$against'" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS must be a positive number, not '$runs'" >&2; exit 2; }
[[ "$many_files" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_MANY_FILES must be a positive number" >&2; exit 2; }
. "$src/bench/stats.sh"
ca="$src/tests/support/test-ca.pem"
key="$src/tests/support/test-manifest-key.pem"

. "$src/bench/serve.sh"
use_build

work="${BENCH_DIR:-$(mktemp -d /tmp/brelix-update-bench.XXXXXX)}"
mkdir -p "$work"
trap 'stop_nginx; rm -rf "$work"' EXIT

# The game's own shape: 3 archives of 100 MiB in Data/ beside 2,000 files of 1 to 100 KiB made as
# make_game makes them.
make_mixed() {
  local dir="$1" i
  make_game "$dir" 2000 1024 102400
  for i in 1 2 3; do head -c 104857600 /dev/urandom >"$dir/Data/archive$i.pak"; done
}

# Many small files quickly: COUNT files of 200 bytes each, 1,000 to a folder.
make_many() {
  local dir="$1" count="$2" d n
  for ((d = 0; d * 1000 < count; d++)); do
    mkdir -p "$dir/Data/D$d"
    n=$((count - d * 1000 < 1000 ? count - d * 1000 : 1000))
    head -c $((n * 200)) /dev/urandom | split -b 200 -a 4 -d - "$dir/Data/D$d/f"
  done
}

samples="${BENCH_SAMPLES:-$work/samples.tsv}"
: >>"$samples"

# Runs a command once: prints "wall_seconds peak_rss_kib cpu_seconds written_bytes" on stdout.
# The bytes written are the wchar of the command's /proc/PID/io, which a shell that waited for
# it holds; GNU time gives the peak RSS and the user + system time.
timed() {
  local start end
  start=$EPOCHREALTIME
  IO_OUT="$work/io.out" /usr/bin/time -f '%M %U %S' -o "$work/time.out" \
    sh -c '"$@" >/dev/null; s=$?; cat "/proc/$$/io" >"$IO_OUT"; exit $s' sh "$@" 2>"$work/timed.err" ||
    { echo "failed: $* ($(tail -3 "$work/timed.err"))" >&2; exit 1; }
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v w="$(awk '$1 == "wchar:" { print $2 }' "$work/io.out")" \
    '{ printf "%.3f %s %.2f %s\n", b - a, $1, $2 + $3, w }' "$work/time.out"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# The rows of the table, in order: "PROFILE|COMMAND" and the row its ratio is taken against.
rows=()
versus=()
declare -A profile_bytes=() profile_objects=()

# Runs a command once as run RUN of PROFILE's COMMAND and keeps its wall time, CPU time, peak RSS
# and bytes written: measure PROFILE COMMAND RUN VERSUS ARGS... (VERSUS: the row it is compared
# with, empty for none). Run 0 is a warm-up: it runs, and nothing is kept.
measure() {
  local key="$1|$2" run="$3" against="$4" wall rss cpu written
  shift 4
  # Every command starts with nothing waiting to be written back: otherwise the pages the command
  # before it wrote (1.5 GiB in the large profile) are flushed while this one runs, and the kernel
  # holds back whichever writer finds the dirty limit reached.
  sync
  timed "$@" >"$work/measured"  # a failure ends the benchmark here, never a row of empty figures
  read -r wall rss cpu written <"$work/measured"
  ((run > 0)) || return 0  # a warm-up
  sample "$samples" "$key|wall" "$run" "$wall"
  sample "$samples" "$key|cpu" "$run" "$cpu"
  sample "$samples" "$key|rss" "$run" "$rss"
  sample "$samples" "$key|written" "$run" "$written"
  local seen=0 row
  for row in "${rows[@]}"; do if [ "$row" = "$key" ]; then seen=1; fi; done
  if ((!seen)); then rows+=("$key"); versus+=("$against"); fi
}

# The lines of an access log once nginx has stopped adding to it for a tenth of a second.
settled_lines() {
  local before after
  after=$(wc -l <"$1")
  while sleep 0.1; before=$after; after=$(wc -l <"$1"); [ "$before" != "$after" ]; do :; done
  echo "$after"
}

# The update of a profile into an empty folder and its references: bench_update PROFILE
# [ACCESS_LOG] (ACCESS_LOG: nginx's log of the profile's server, whose body bytes are then summed
# over each run of the update).
bench_update() {
  local name="$1" store="$work/store-$1" launcher="$work/launcher-$1" fetched="$work/fetched"
  local access_log="${2:-}" bytes objects run proto game_bytes mark wire requests
  bytes=$(find "$store/o" -type f ! -name '*.chunks' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  objects=$(find "$store/o" -type f ! -name '*.chunks' | wc -l)
  profile_bytes[$name]=$bytes
  profile_objects[$name]=$objects
  find "$store/o" -type f -exec cat {} + >/dev/null  # the store in the page cache, as after publishing

  new_launcher "$launcher"
  # The same objects with curl, over HTTP/2 (one multiplexed connection) and HTTP/1.1.
  find "$store/o" -type f ! -name '*.chunks' \
    -printf "url = \"https://127.0.0.1:$port/o/%P\"\noutput = \"$fetched/%f\"\n" >"$work/curl.list"
  for ((run = 1; run <= runs; run++)); do
    # Each run from the same start: a new player's folder after its first check.
    retire "$launcher/Game"
    rm -f "$launcher/launcher.json"
    "$launcher/brelixctl" check >/dev/null
    [ -z "$access_log" ] || mark=$(settled_lines "$access_log")
    measure "$name" "brelixctl update" "$run" "" "$launcher/brelixctl" update
    for proto in --http2 --http1.1; do
      retire "$fetched"
      mkdir -p "$fetched"
      measure "$name" "curl --parallel-max 16 $proto" "$run" "$name|brelixctl update" \
        curl --parallel --parallel-max 16 "$proto" --cacert "$ca" -sS --fail -K "$work/curl.list"
    done
    # What a client that checks what it fetched does besides: one SHA-256 of every byte.
    find "$fetched" -type f -print0 >"$work/fetched0"
    measure "$name" "openssl dgst -sha256 (fetched)" "$run" "" sh -c 'xargs -0 openssl dgst -sha256 <"$1"' sh \
      "$work/fetched0"
    if [ -n "$access_log" ]; then
      # The body bytes of every response the update got: the lines logged since it started that
      # are not curl's (a response finished as the update ended may be logged while curl runs).
      settled_lines "$access_log" >/dev/null
      read -r wire requests < <(tail -n +$((mark + 1)) "$access_log" |
        awk '$2 !~ /^"curl\// { s += $1; n++ } END { print s + 0, n + 0 }')
      sample "$samples" "$name|brelixctl update|wire" "$run" "$wire"
      sample "$samples" "$name|brelixctl update|requests" "$run" "$requests"
      sample "$samples" "$name|fetched objects|bytes" "$run" "$bytes"
    fi
    echo "$name: run $run of $runs done" >&2
  done
  # Update CPU time against curl's (the lower of the two in each run) plus the hashing's.
  min_runs "$samples" "$name|curl, lower CPU|cpu" "$name|curl --parallel-max 16 --http2|cpu" \
    "$name|curl --parallel-max 16 --http1.1|cpu"
  sum_runs "$samples" "$name|curl + openssl dgst -sha256|cpu" "$name|curl, lower CPU|cpu" \
    "$name|openssl dgst -sha256 (fetched)|cpu"
  # The bytes written besides the game's own: launcher.json's saves, most of all.
  game_bytes=$(find "$launcher/Game" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  awk -F'\t' -v k="$name|brelixctl update|written" -v g="$game_bytes" -v out="$name|brelixctl update|other_written" \
    '$1 == k { printf "%s\t%s\t%s\n", out, $2, $3 - g }' "$samples" >"$work/other.tsv"
  cat "$work/other.tsv" >>"$samples"
  for ((run = 1; run <= runs; run++)); do sample "$samples" "$name|game files|bytes" "$run" "$game_bytes"; done
  sample "$samples" "$name|launcher.json|bytes" 1 "$(stat -c %s "$launcher/launcher.json" 2>/dev/null || echo 0)"
  if [ "$name" != many ] && command -v aria2c >/dev/null; then
    find "$store/o" -type f ! -name '*.chunks' -printf "https://127.0.0.1:$port/o/%P\n  out=%f\n" >"$work/aria2.list"
    retire "$fetched"
    mkdir -p "$fetched"
    measure "$name" "aria2c -j16 (once)" 1 "$name|brelixctl update" \
      aria2c -j16 -x1 --ca-certificate="$ca" -i "$work/aria2.list" -d "$fetched" \
      --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -q
  fi
  retire "$fetched"
  echo "$name: $objects objects, $(mib "$bytes") MiB; installed $(find "$launcher/Game" -type f | wc -l) files," \
    "$(mib "$game_bytes") MiB" >&2
}

# Two builds' updates of the same profile in paired runs (BENCH_AGAINST names the other build's
# brelixctl, made for the same port and CA): each run installs from the same start with both, the
# order alternating, and the table's ratio is, as in every row, this build's time over the other's
# (below 1: this build is faster). On a machine whose single runs spread by a fifth, a change of a
# few percent shows only this way, and only over many runs (30 or more).
bench_against() {
  local name="$1" launcher="$work/launcher-$1" run ctl order
  new_launcher "$launcher"
  cp "$against" "$launcher/brelixctl-against"
  find "$work/store-$name/o" -type f -exec cat {} + >/dev/null  # the store in the page cache
  for ((run = 1; run <= runs; run++)); do
    order=(brelixctl brelixctl-against)
    ((run % 2)) || order=(brelixctl-against brelixctl)
    for ctl in "${order[@]}"; do
      retire "$launcher/Game"
      rm -f "$launcher/launcher.json"
      "$launcher/brelixctl" check >/dev/null
      if [ "$ctl" = brelixctl ]; then
        measure "$name" "brelixctl update" "$run" "" "$launcher/$ctl" update
      else
        measure "$name" "brelixctl update, BENCH_AGAINST" "$run" "$name|brelixctl update" "$launcher/$ctl" update
      fi
    done
    echo "$name: pair $run of $runs done" >&2
  done
}

bench_repair() {
  local name="$1" game="$work/launcher-$1/Game" ctl="$work/launcher-$1/brelixctl" run
  find "$game" -type f -print0 >"$work/files0"
  for ((run = 0; run <= runs; run++)); do  # run 0 warms up and is not kept
    measure "$name" "brelixctl check --repair" "$run" "" "$ctl" check --repair
    measure "$name" "openssl dgst -sha256" "$run" "$name|brelixctl check --repair" \
      sh -c 'xargs -0 openssl dgst -sha256 <"$1"' sh "$work/files0"
    measure "$name" "sha256sum" "$run" "$name|brelixctl check --repair" sh -c 'xargs -0 sha256sum <"$1"' sh "$work/files0"
  done
}

bench_unchanged() {
  local launcher="$work/launcher-many" run
  "$launcher/brelixctl" check >/dev/null  # records every file the update left
  for ((run = 0; run <= runs; run++)); do
    measure many "brelixctl check (unchanged)" "$run" "" "$launcher/brelixctl" check
    measure many "find -printf '%s %T@'" "$run" "many|brelixctl check (unchanged)" \
      find "$launcher/Game" -type f -printf '%s %T@\n'
    measure many "find + curl of the manifest pair" "$run" "many|brelixctl check (unchanged)" \
      sh -c 'find "$1" -type f -printf "%s %T@\n" && curl --cacert "$2" -sS --fail -o /dev/null "$3manifest.json" \
        -o /dev/null "$3manifest.sig"' sh "$launcher/Game" "$ca" "https://127.0.0.1:$port/"
  done
}

for profile in $profiles; do
  echo "load average before profile $profile: $(load_average)"
  echo "== profile $profile, load average $(load_average), $runs runs" >&2
  case "$profile" in
    small) make_game "$work/game-small" 5000 1024 61440 ;;
    large) make_game "$work/game-large" 8 201326592 201326592 ;;
    many) make_many "$work/game-many" "$many_files" ;;
    mixed) make_mixed "$work/game-mixed" ;;
    *) echo "unknown profile $profile" >&2; exit 2 ;;
  esac
  publish "$work/game-$profile" "$work/store-$profile"
  # Only the mixed profile's server logs: the others' figures stay comparable with earlier runs.
  access_log=""
  [ "$profile" != mixed ] || { access_log="$work/access-mixed.log"; : >"$access_log"; }
  start_nginx "$work/store-$profile" "$access_log"
  if [ -n "$against" ]; then
    bench_against "$profile"
  else
    bench_update "$profile" "$access_log"
    case "$profile" in
      many) bench_unchanged ;;
      mixed) ;;
      *) bench_repair "$profile" ;;
    esac
  fi
  stop_nginx
  retire "$work/store-$profile" "$work/game-$profile" "$work/launcher-$profile"
done

printf '\n%-8s %-36s %-22s %6s %7s %7s %s\n' profile command "seconds (min–max)" MB/s "CPU s" "RSS MiB" "ratio (min–max)"
for i in "${!rows[@]}"; do
  key=${rows[$i]} profile=${key%%|*} rate=""
  read -r wall _ < <(stats "$samples" "$key|wall")
  if [[ "${key#*|}" =~ ^(brelixctl\ update|curl\ --parallel|aria2c) && -n "${profile_bytes[$profile]:-}" ]]; then
    rate=$(awk -v b="${profile_bytes[$profile]}" -v s="$wall" 'BEGIN { printf "%.0f", (s > 0 ? b / 1e6 / s : 0) }')
  fi
  ratio="1.00"
  [ -z "${versus[$i]}" ] || ratio=$(ratio_spread "$samples" "${versus[$i]}|wall" "$key|wall")
  printf '%-8s %-36s %-22s %6s %7s %7s %s\n' "$profile" "${key#*|}" "$(spread "$samples" "$key|wall" '%.3f')" "$rate" \
    "$(stats "$samples" "$key|cpu" | awk '{ printf "%.2f", $1 }')" \
    "$(stats "$samples" "$key|rss" | awk '{ printf "%.0f", $1 / 1024 }')" "${ratio//×/}"
done
# Only where no file repeats another's content: a repeated file may be copied without write().
for profile in many; do
  other=$(stats "$samples" "$profile|brelixctl update|other_written")
  [ -n "$other" ] || continue
  echo "$profile: brelixctl update wrote $(awk -v l="$other" 'BEGIN { split(l, v, " "); printf "%.1f MiB (%.1f–%.1f)", v[1] / 1048576, v[2] / 1048576, v[3] / 1048576 }')" \
    "besides the game's $(mib "$(stats "$samples" "$profile|game files|bytes" | cut -d' ' -f1)") MiB" \
    "(launcher.json's saves, the kept manifest pair); launcher.json is" \
    "$(mib "$(stats "$samples" "$profile|launcher.json|bytes" | cut -d' ' -f1)") MiB at the end"
done
wire=$(stats "$samples" "mixed|brelixctl update|wire")
[ -z "$wire" ] || echo "mixed: nginx sent brelixctl update $(awk -v l="$wire" 'BEGIN { split(l, v, " "); printf "%.2f MiB (%.2f–%.2f)", v[1] / 1048576, v[2] / 1048576, v[3] / 1048576 }')" \
  "of response bodies in $(stats "$samples" "mixed|brelixctl update|requests" | cut -d' ' -f1) requests" \
  "for the $(mib "${profile_bytes[mixed]}") MiB of ${profile_objects[mixed]} objects it had to fetch:" \
  "$(paired "$samples" "mixed|brelixctl update|wire" "mixed|fetched objects|bytes" | awk '{ printf "%.4fx (%.4f–%.4f)", $1, $2, $3 }')"
echo "(medians of $runs runs, taking turns; ratio: the row it is compared with (brelixctl's) over this"
echo " row's median time, so 1.10 means brelixctl took 10% longer; in brackets the lowest and highest"
echo " ratio of one run's pair. MB/s over the distinct objects fetched; CPU s is the client's"
echo " user + system time; RSS its peak)"
