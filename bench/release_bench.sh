#!/usr/bin/env bash
# Release day: build 2 of a game whose large file changed in 1 % (100 places) is announced ahead of
# its release and pre-loaded by the launcher that has build 1; then `brelix-publish release`. The
# bytes nginx sent from the release on and the time from the release to a playable build 2 (the
# release itself, `brelixctl check` and `brelixctl update`), against the same update without a
# pre-load (build 2 published as current, then check and update), in paired runs taking turns.
# Also what the pre-load itself fetched and took, for scale.
#
# usage: bench/release_bench.sh [BUILD_DIR]
#   BUILD_DIR       a release build whose patch URL is https://127.0.0.1:PORT/ with the test CA; made
#                   for port 48451 when it has none (bench/serve.sh). Default: build/bench-release.
#   RELEASE_MIB     size of the large file in MiB, default 1536
#   BENCH_RUNS      runs of each, default 5
#   BENCH_SAMPLES   a file to append every measurement to (bench/stats.sh), for scripts/bench
#   BENCH_DIR       where the data goes, default a new folder under /tmp; removed at the end
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
size_mib="${RELEASE_MIB:-1536}"
runs="${BENCH_RUNS:-5}"
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || { echo "RELEASE_MIB must be a positive number" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS must be a positive number" >&2; exit 2; }
. "$src/bench/stats.sh"
key="$src/tests/support/test-manifest-key.pem"
pubkey="$(cat "$src/tests/support/test-manifest-key.pub.hex")"
. "$src/bench/serve.sh"
use_build
work="${BENCH_DIR:-$(mktemp -d /tmp/brelix-release-bench.XXXXXX)}"
mkdir -p "$work"
trap 'stop_nginx; rm -rf "$work"' EXIT
samples="${BENCH_SAMPLES:-$work/samples.tsv}"
say() { printf '== %s\n' "$*" >&2; }
publisher="$build/tools/publish/brelix-publish"

say "Data: a $size_mib MiB file beside 200 small ones, and build 2 with 1 % of it changed"
make_game "$work/game1" 200 1000 100000 0
{ openssl enc -aes-128-ctr -pass pass:release -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
  head -c "$((size_mib << 20))" >"$work/game1/Data/big.pak"
cp -a "$work/game1" "$work/game2"
python3 "$src/bench/change_places.py" "$work/game2/Data/big.pak" 7
for i in 0 1 2 3; do echo "changed $i" >>"$work/game2/Data/P$i/f$i.dat"; done
mkdir -p "$work/lang-en"
echo "english" >"$work/lang-en/en.txt"
build_into() {  # build_into GAME STORE SERIAL [--preload --release-at TIME]
  "$publisher" build --game "$1" --store "$2" --lang "en=English=$work/lang-en" --serial "$3" --key "$key" \
    --no-report "${@:4}" >/dev/null
}
# Two stores with the same objects: "pre" with build 1 current and build 2 announced, "plain" with
# build 2 current from the start. Their manifest files are kept aside so each run starts alike.
build_into "$work/game1" "$work/pre" 1
build_into "$work/game2" "$work/pre" 2 --preload --release-at 2030-01-01T00:00:00Z
mkdir -p "$work/pre-pair"
cp -p "$work/pre"/manifest.* "$work/pre"/preload.* "$work/pre-pair/"
build_into "$work/game1" "$work/plain" 1
build_into "$work/game2" "$work/plain" 2

say "Installing build 1 once; each run starts from a copy"
new_launcher "$work/base"
start_nginx "$work/pre" "$work/wire.log"
(cd "$work/base" && ./brelixctl check >/dev/null && ./brelixctl update >/dev/null)
stop_nginx

now() { date +%s.%N; }
# The body bytes nginx sent since line FROM of its log (one line a response).
sent_since() { awk -v from="$1" 'NR > from { s += $1 } END { printf "%d\n", s }' "$work/wire.log"; }
lines() { [ -f "$work/wire.log" ] && wc -l <"$work/wire.log" || echo 0; }

for run in $(seq "$runs"); do
  for mode in preloaded plain; do
    rm -rf "$work/player"
    cp -a "$work/base" "$work/player"
    if [ $mode = preloaded ]; then
      rm -f "$work/pre"/manifest.* "$work/pre"/preload.*
      cp -p "$work/pre-pair"/* "$work/pre/"
      start_nginx "$work/pre" "$work/wire.log"
      from=$(lines)
      (cd "$work/player" && ./brelixctl preload >/dev/null)
      sample "$samples" "release|preload|bytes" "$run" "$(sent_since "$from")"
      from=$(lines)
      t0=$(now)
      "$publisher" release --store "$work/pre" --pubkey "$pubkey" >/dev/null
    else
      start_nginx "$work/plain" "$work/wire.log"
      from=$(lines)
      t0=$(now)
    fi
    (cd "$work/player" && ./brelixctl check >/dev/null && ./brelixctl update >/dev/null)
    t1=$(now)
    stop_nginx
    cmp -s "$work/player/Game/Data/big.pak" "$work/game2/Data/big.pak" || { echo "build 2 was not installed" >&2; exit 1; }
    sample "$samples" "release|$mode|wall" "$run" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    sample "$samples" "release|$mode|bytes" "$run" "$(sent_since "$from")"
    say "run $run $mode: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f s", b - a }'), $(sent_since "$from") bytes"
  done
done

fmt() { stats "$samples" "$1" | awk -v f="$2" '{ printf f " [" f " .. " f "]", $1, $2, $3 }'; }
echo "| release day, ${size_mib} MiB file changed in 1 % | with a pre-load | without (same update, build 2 current) |"
echo "|---|---|---|"
echo "| bytes sent from the release to build 2 installed | $(fmt 'release|preloaded|bytes' '%d') | $(fmt 'release|plain|bytes' '%d') |"
echo "| seconds from the release to playable | $(fmt 'release|preloaded|wall' '%.2f') | $(fmt 'release|plain|wall' '%.2f') |"
echo "| bytes the pre-load fetched before the release | $(fmt 'release|preload|bytes' '%d') | — |"
