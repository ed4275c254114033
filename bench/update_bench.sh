#!/usr/bin/env bash
# Times the launcher against the usual tools on the same data, in one run, page cache warm:
#   - `brelixctl update` into an empty game folder vs `curl --parallel --parallel-max 16` (HTTP/2
#     and HTTP/1.1) and `aria2c -j16` (when installed) fetching the same objects from nginx over
#     HTTPS on 127.0.0.1: wall time, MB/s, peak RSS;
#   - `brelixctl check --repair` of the installed folders vs `openssl dgst -sha256` and `sha256sum`;
#   - `brelixctl check` of an unchanged 100,000-file install vs `find DIR -type f -printf '%s %T@\n'`.
# Profiles: "small" (5,000 files, ~150 MiB, some sharing content), "large" (8 files, ~1.5 GiB),
# "many" (100,000 small files, only for the unchanged check).
#
# usage: bench/update_bench.sh [BUILD_DIR]
#   BUILD_DIR   a release build whose patch URL is https://127.0.0.1:PORT/ with the test CA;
#               made for port 48443 (brelixctl and brelix-publish only) when it has none yet.
#               Default: build/bench-release.
#   BENCH_PROFILES  profiles to run, default "small large many"
#   BENCH_UPDATE_RUNS  runs of each download, the fastest counts (default 3; aria2c runs once)
#   BENCH_RUNS      runs of each check command after a warm-up, the mean counts (default 3)
#   BENCH_DIR       where the generated data goes, default a new folder under /tmp; it is
#                   removed at the end.
# Needs nginx, curl, openssl, hyperfine and GNU time (scripts/setup installs them).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
profiles="${BENCH_PROFILES:-small large many}"
ca="$src/tests/support/test-ca.pem"
key="$src/tests/support/test-manifest-key.pem"

if [ ! -x "$build/app/brelixctl" ]; then
  cmake --preset release -B "$build" -DBRELIX_PATCH_URL="https://127.0.0.1:48443/" -DBRELIX_PATCH_CA="$ca" \
    -DBRELIX_BUILD_TESTS=OFF -DBRELIX_BUILD_BENCH=OFF -DBRELIX_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target brelixctl brelix-publish >/dev/null
# The port the build dials; nginx listens there.
port=$(sed -n 's|.*patch_url = "https://127\.0\.0\.1:\([0-9]*\)/".*|\1|p' "$build/generated/brelix/config.hpp")
[ -n "$port" ] || { echo "$build does not dial https://127.0.0.1:PORT/ (see the usage above)" >&2; exit 1; }
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "port $port is taken by another server; stop it first" >&2
  exit 1
fi

work="${BENCH_DIR:-$(mktemp -d /tmp/brelix-update-bench.XXXXXX)}"
mkdir -p "$work"
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
trap 'stop_nginx; rm -rf "$work"' EXIT

# nginx as a CDN edge would serve a store: static files, TLS, HTTP/2 and HTTP/1.1, ranges.
start_nginx() {
  local root="$1" dir="$work/nginx"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $src/tests/support/test-server.pem;
    ssl_certificate_key $src/tests/support/test-server-key.pem;
    root $root;
  }
}
EOF
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$dir/error.log")" >&2
  exit 1
}

# A game folder of COUNT files with sizes drawn from MIN..MAX bytes, spread over 50 folders;
# every 20th file repeats the content of the one 7 before it. One process writes them all.
make_game() {
  perl -e '
    my ($dir, $count, $min, $max) = @ARGV;
    srand(1213);
    open(my $random, "<:raw", "/dev/urandom") or die "urandom: $!";
    mkdir "$dir"; mkdir "$dir/Data";
    my $path = sub { my $i = shift; "$dir/Data/P" . ($i % 50) . "/f$i.dat" };
    for my $i (0 .. $count - 1) {
      mkdir "$dir/Data/P" . ($i % 50);
      open(my $out, ">:raw", $path->($i)) or die "$!";
      if ($i % 20 == 19) {
        open(my $in, "<:raw", $path->($i - 7)) or die "$!";
        local $/; print $out scalar <$in>;
      } else {
        my $left = $min + int(rand($max - $min + 1));
        while ($left > 0) {
          my $n = $left < 1048576 ? $left : 1048576;
          read($random, my $chunk, $n) == $n or die "urandom: short read";
          print $out $chunk;
          $left -= $n;
        }
      }
      close $out or die "$!";
    }' "$@"
}

# Many small files quickly: 100 folders of 1,000 files of 200 bytes each.
make_many() {
  local dir="$1" d
  for ((d = 0; d < 100; d++)); do
    mkdir -p "$dir/Data/D$d"
    head -c 200000 /dev/urandom | split -b 200 -a 4 -d - "$dir/Data/D$d/f"
  done
}

publish() {
  local game="$1" store="$2"
  mkdir -p "$work/lang-en"
  echo "english" >"$work/lang-en/en.txt"
  "$build/tools/publish/brelix-publish" build --game "$game" --store "$store" \
    --lang "en=English=$work/lang-en" --serial 1 --key "$key" >/dev/null
}

new_launcher() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "$build/app/brelixctl" "$1/"
}

# Runs a command under GNU time: prints "wall_seconds peak_rss_kib cpu_seconds" on stdout.
timed() {
  local out="$work/time.out"
  /usr/bin/time -f '%e %M %U %S' -o "$out" "$@" >/dev/null 2>"$work/timed.err" ||
    { echo "failed: $* ($(tail -3 "$work/timed.err"))" >&2; exit 1; }
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$out"
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? b / 1e6 / s : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

results=()
row() { results+=("$(printf '%-8s %-34s %9s %9s %8s %8s %7s' "$@")"); }

# The fastest of RUNS runs of a command (each after PREPARE): "wall peak_rss_kib cpu".
best_of() {
  local runs="$1" prepare="$2" best="" line run
  shift 2
  for ((run = 0; run < runs; run++)); do
    eval "$prepare"
    line=$(timed "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

bench_update() {
  local name="$1" store="$work/store-$1" launcher="$work/launcher-$1" fetched="$work/fetched"
  local bytes objects wall rss cpu update_wall runs="${BENCH_UPDATE_RUNS:-3}"
  bytes=$(find "$store/o" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  objects=$(find "$store/o" -type f | wc -l)
  cat "$store"/o/*/* >/dev/null  # the store in the page cache, as after publishing

  new_launcher "$launcher"
  "$launcher/brelixctl" check >/dev/null
  read -r wall rss cpu < <(best_of "$runs" 'rm -rf "$launcher/Game"' "$launcher/brelixctl" update)
  row "$name" "brelixctl update" "$wall" "$(rate "$bytes" "$wall")" "$cpu" "$((rss / 1024))" "1.00"
  update_wall=$wall

  # The same objects with curl, over HTTP/2 (one multiplexed connection) and HTTP/1.1.
  find "$store/o" -type f -printf "url = \"https://127.0.0.1:$port/o/%P\"\noutput = \"$fetched/%f\"\n" >"$work/curl.list"
  for proto in --http2 --http1.1; do
    read -r wall rss cpu < <(best_of "$runs" 'rm -rf "$fetched"; mkdir -p "$fetched"' \
      curl --parallel --parallel-max 16 "$proto" --cacert "$ca" -sS --fail -K "$work/curl.list")
    row "$name" "curl --parallel-max 16 $proto" "$wall" "$(rate "$bytes" "$wall")" "$cpu" "$((rss / 1024))" \
      "$(ratio "$update_wall" "$wall")"
  done
  if command -v aria2c >/dev/null; then
    find "$store/o" -type f -printf "https://127.0.0.1:$port/o/%P\n  out=%f\n" >"$work/aria2.list"
    read -r wall rss cpu < <(best_of 1 'rm -rf "$fetched"; mkdir -p "$fetched"' \
      aria2c -j16 -x1 --ca-certificate="$ca" -i "$work/aria2.list" -d "$fetched" \
      --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -q)
    row "$name" "aria2c -j16" "$wall" "$(rate "$bytes" "$wall")" "$cpu" "$((rss / 1024))" "$(ratio "$update_wall" "$wall")"
  fi
  rm -rf "$fetched"
  echo "$name: $objects objects, $(mib "$bytes") MiB; installed $(find "$launcher/Game" -type f | wc -l) files" >&2
}

# Mean seconds of a command over a few runs after a warm-up, through hyperfine.
mean_of() {
  hyperfine -N --style none --warmup 1 --runs "${BENCH_RUNS:-3}" --export-csv "$work/h.csv" "$1" >/dev/null 2>&1 ||
    { echo "failed: $1" >&2; exit 1; }
  awk -F, 'NR == 2 { printf "%.3f", $2 }' "$work/h.csv"
}

bench_repair() {
  local name="$1" game="$work/launcher-$1/Game" ctl="$work/launcher-$1/brelixctl" t_ctl t_ssl t_sum
  find "$game" -type f -print0 >"$work/files0"
  t_ctl=$(mean_of "$ctl check --repair")
  t_ssl=$(mean_of "bash -c 'xargs -0 openssl dgst -sha256 <$work/files0 >/dev/null'")
  t_sum=$(mean_of "bash -c 'xargs -0 sha256sum <$work/files0 >/dev/null'")
  row "$name" "brelixctl check --repair" "$t_ctl" "" "" "" "1.00"
  row "$name" "openssl dgst -sha256" "$t_ssl" "" "" "" "$(ratio "$t_ctl" "$t_ssl")"
  row "$name" "sha256sum" "$t_sum" "" "" "" "$(ratio "$t_ctl" "$t_sum")"
}

bench_unchanged() {
  local launcher="$work/launcher-many" t_ctl t_find
  new_launcher "$launcher"
  mkdir -p "$launcher/Game"
  cp -a "$work/game-many/." "$launcher/Game/"
  cp "$work/lang-en/en.txt" "$launcher/Game/"
  "$launcher/brelixctl" check >/dev/null  # hashes once and records every file
  t_ctl=$(mean_of "$launcher/brelixctl check")
  t_find=$(mean_of "find $launcher/Game -type f -printf '%s %T@\n'")
  row many "brelixctl check (unchanged)" "$t_ctl" "" "" "" "1.00"
  row many "find -printf '%s %T@'" "$t_find" "" "" "" "$(ratio "$t_ctl" "$t_find")"
}

for profile in $profiles; do
  case "$profile" in
    small) make_game "$work/game-small" 5000 1024 61440 ;;
    large) make_game "$work/game-large" 8 201326592 201326592 ;;
    many) make_many "$work/game-many" ;;
    *) echo "unknown profile $profile" >&2; exit 2 ;;
  esac
  publish "$work/game-$profile" "$work/store-$profile"
  start_nginx "$work/store-$profile"
  if [ "$profile" = many ]; then
    bench_unchanged
  else
    bench_update "$profile"
    bench_repair "$profile"
  fi
  stop_nginx
  rm -rf "$work/store-$profile" "$work/game-$profile" "$work/launcher-$profile"
done

printf '\n%-8s %-34s %9s %9s %8s %8s %7s\n' profile command seconds MB/s "CPU s" "RSS MiB" ratio
printf '%s\n' "${results[@]}"
echo "(ratio: the brelixctl row's time over this row's, so 1.10 means brelixctl took 10% longer;"
echo " MB/s over the distinct objects fetched; CPU s is the client's user + system time)"
