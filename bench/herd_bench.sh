#!/usr/bin/env bash
# A herd of launchers through one caching edge: Apache Traffic Server (Debian's trafficserver)
# set up as docs/operating.md's "Behind a CDN" says, terminating TLS on 127.0.0.1 in front of
# nginx as its origin (the guide's origin settings, HTTPS between them). For each herd size, in
# every run, from a new edge with an empty cache:
#   - the reference: one launcher alone installs the game (check, then update) through a new
#     edge with an empty cache, the time one player needs when nobody else is there;
#   - install: HERD launchers start `brelixctl check && brelixctl update` at the same moment,
#     each in a folder of its own with an empty game folder;
#   - patch: a new build in which 1 % of each large file changed (10 stretches each), and the
#     same herd's `check && update` again at the same moment;
#   - idle: the same herd's `brelixctl check` at the same moment with nothing changed.
# Figures: first-run successes (exit status 0 and the game folder the build's size), the bytes
# the origin sent (nginx's $bytes_sent, heads included) against one copy of what had to be
# fetched (the build's objects; for the patch, the changed ranges as one launcher alone fetches
# them from the same edge), the bytes the edge sent (its log's head and body bytes) against the
# herd times that copy, the launchers' times (p50, p95, max of the herd; each run's figures,
# medians over the runs), and the idle check's bytes per launch at the edge against the
# manifest pair's size.
#
# The game is the mixed profile of bench/update_bench.sh (3 files of 100 MiB beside 2,000 of
# 1 to 100 KiB) scaled down: 200 copies of the full profile need about 80 GB of disk, more than
# a machine of this size has free, so by default each large file is 16 MiB and there are 400
# small files (about 68 MiB in all), the same for every herd size so that they compare.
#
# usage: bench/herd_bench.sh [BUILD_DIR]
#   BUILD_DIR     a release build whose patch URL is https://127.0.0.1:PORT/ with the test CA;
#                 made for port 48451 (brelixctl and brelix-publish only) when it has none yet.
#                 Default: build/bench-release. The edge listens on PORT, nginx on PORT + 1.
#   HERD_SIZES    herd sizes, default "50 200"
#   BENCH_RUNS    runs of each herd, default 3
#   HERD_LARGE_MIB / HERD_SMALL_FILES   the game's shape, default 16 and 400 (see above)
#   HERD_EDGE_THREADS  the edge's event threads, default 4
#   BENCH_SAMPLES a file to append every measurement to ("KEY<TAB>RUN<TAB>VALUE", bench/stats.sh)
#   BENCH_DIR     where the generated data goes, default a new folder under /tmp; removed at the end
# Needs nginx, trafficserver, curl and perl (scripts/setup installs them).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
sizes="${HERD_SIZES:-50 200}"
runs="${BENCH_RUNS:-3}"
large_mib="${HERD_LARGE_MIB:-16}"
small_files="${HERD_SMALL_FILES:-400}"
edge_threads="${HERD_EDGE_THREADS:-4}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS must be a positive number, not '$runs'" >&2; exit 2; }
for n in $sizes "$large_mib" "$small_files" "$edge_threads"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "herd sizes and the game's shape must be positive numbers, not '$n'" >&2; exit 2; }
done
. "$src/bench/stats.sh"
ca="$src/tests/support/test-ca.pem"
key="$src/tests/support/test-manifest-key.pem"
plugins=/usr/lib/trafficserver/modules
if ! command -v traffic_server >/dev/null || [ ! -f "$plugins/cache_range_requests.so" ]; then
  echo "traffic_server and its plugins are not installed (scripts/setup installs them)" >&2
  exit 1
fi

# The build and the edge's port (the one it dials); the origin listens on the next.
. "$src/bench/serve.sh"
use_build
origin_port=$((port + 1))
require_free_port "$origin_port"

work="${BENCH_DIR:-$(mktemp -d /tmp/brelix-herd-bench.XXXXXX)}"
mkdir -p "$work"
# Every launcher holds a copy of the game: the largest herd must fit, with room to spare.
largest=0
for n in $sizes; do ((n > largest)) && largest=$n; done
need_kib=$(((largest + 4) * (3 * large_mib * 1024 + small_files * 51) * 12 / 10))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
  echo "$((need_kib / 1048576)) GiB of disk needed in $work for a herd of $largest, $((free_kib / 1048576)) GiB free;" \
    "make the game smaller (HERD_LARGE_MIB, HERD_SMALL_FILES) or the herd (HERD_SIZES)" >&2
  exit 1
fi

nginx_pid="" edge_pid=""
stop_pid() { if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
stop_servers() {
  stop_pid "$edge_pid"
  stop_pid "$nginx_pid"
  edge_pid="" nginx_pid=""
}
trap 'stop_servers; rm -rf "$work"' EXIT
say() { printf '== %s\n' "$*" >&2; }
samples="${BENCH_SAMPLES:-$work/samples.tsv}"
: >>"$samples"

# The origin as the guide sets it up, serving $work/origin-root (a link to one build's store).
start_origin() {
  local dir="$work/nginx"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  log_format bytes '\$bytes_sent \$status "\$request"';
  access_log $dir/access.log bytes;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$origin_port ssl http2;
    ssl_certificate $src/tests/support/test-server.pem;
    ssl_certificate_key $src/tests/support/test-server-key.pem;
    root $work/origin-root;
    etag on;
    location /o/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
    location = /manifest.json { add_header Cache-Control "no-cache"; gzip_static on; gzip_vary on; gzip_proxied any; }
    location = /manifest.sig { add_header Cache-Control "no-cache"; }
  }
}
EOF
  : >"$dir/access.log"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  await_nginx "$origin_port" "$dir"
}

# A new edge with an empty cache, configured as the guide's records.config and remap.config
# (tests/support/traffic_server.cpp writes the same).
start_edge() {
  local d="$work/edge" origin="https://127.0.0.1:$origin_port/" edge="https://127.0.0.1:$port/" file
  rm -rf "$d"
  mkdir -p "$d/etc" "$d/cache" "$d/log" "$d/run" "$d/var"
  cat >"$d/runroot.yaml" <<EOF
prefix: $d
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $d/etc
datadir: $d/var
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: $plugins
localstatedir: $d/var
runtimedir: $d/run
logdir: $d/log
cachedir: $d/cache
EOF
  cat >"$d/etc/records.config" <<EOF
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.crash_log_helper STRING NULL
CONFIG proxy.config.http.server_ports STRING $port:ssl:ip-in=127.0.0.1
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT $edge_threads
CONFIG proxy.config.http.wait_for_cache INT 2
CONFIG proxy.config.reverse_proxy.enabled INT 1
CONFIG proxy.config.url_remap.remap_required INT 1
CONFIG proxy.config.http.cache.http INT 1
CONFIG proxy.config.http.cache.cache_urls_that_look_dynamic INT 1
CONFIG proxy.config.http.cache.required_headers INT 1
CONFIG proxy.config.ssl.client.verify.server.policy STRING ENFORCED
CONFIG proxy.config.ssl.client.verify.server.properties STRING ALL
CONFIG proxy.config.ssl.client.CA.cert.filename STRING $ca
CONFIG proxy.config.cache.enable_read_while_writer INT 1
CONFIG proxy.config.http.background_fill_active_timeout INT 0
CONFIG proxy.config.http.background_fill_completed_threshold FLOAT 0.0
CONFIG proxy.config.cache.max_doc_size INT 0
CONFIG proxy.config.http.cache.open_write_fail_action INT 5
CONFIG proxy.config.http.cache.max_open_read_retries INT 100
CONFIG proxy.config.http.cache.open_read_retry_time INT 10
CONFIG proxy.config.log.logging_enabled INT 3
CONFIG proxy.config.log.max_secs_per_buffer INT 1
CONFIG proxy.config.log.periodic_tasks_interval INT 1
CONFIG proxy.config.log.rolling_enabled INT 0
CONFIG proxy.config.body_factory.enable_customizations INT 0
EOF
  {
    for file in manifest.json manifest.sig; do
      echo "map $edge$file $origin$file @plugin=cachekey.so @pparam=--remove-all-params=true" \
        "@plugin=conf_remap.so @pparam=proxy.config.http.cache.open_write_fail_action=0" \
        "@pparam=proxy.config.http.cache.max_open_write_retries=200"
    done
    echo "map ${edge}o/ ${origin}o/ @plugin=cache_range_requests.so"
    echo "map $edge $origin"
  } >"$d/etc/remap.config"
  echo "dest_ip=* ssl_cert_name=$src/tests/support/test-server.pem ssl_key_name=$src/tests/support/test-server-key.pem" \
    >"$d/etc/ssl_multicert.config"
  # Room for one copy of the build and then some.
  echo "$d/cache $(((3 * large_mib + small_files / 10 + 256) * 2))M" >"$d/etc/storage.config"
  cat >"$d/etc/logging.yaml" <<'EOF'
logging:
  formats:
    - name: bytes
      format: '%<pshl> %<pscl> %<pssc> %<crc> %<cquuc>'
  logs:
    - filename: served
      format: bytes
      mode: ascii
EOF
  printf 'ip_allow:\n  - apply: in\n    ip_addrs: 127.0.0.1\n    action: allow\n    methods: ALL\n' >"$d/etc/ip_allow.yaml"
  for file in plugin.config sni.yaml volume.config hosting.config cache.config parent.config splitdns.config \
    strategies.yaml; do : >"$d/etc/$file"; done
  traffic_server --run-root="$d/runroot.yaml" >"$d/output.log" 2>&1 </dev/null &
  edge_pid=$!
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$edge_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "traffic_server did not start (port $port):" >&2
  tail -n 20 "$d/output.log" "$d/log/diags.log" >&2 || ls -la "$d" "$d/log" >&2
  exit 1
}

# Lines of the origin's log and of the edge's, once every answer given so far is in them (the
# edge writes its log once a second: a request it answers itself, logged after the rest, shows
# when it is).
marks=0
settle_logs() {
  local mark="/herd-mark-$((marks += 1))"
  curl -s --cacert "$ca" -o /dev/null -H "Host: log-mark.invalid" "https://127.0.0.1:$port$mark" || true
  for _ in $(seq 300); do
    grep -q "log-mark.invalid$mark\$" "$work/edge/log/served.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.2  # nginx logs an answer as it finishes; the edge had all of them before its mark
}
origin_lines() { wc -l <"$work/nginx/access.log"; }
edge_lines() { [ -f "$work/edge/log/served.log" ] && wc -l <"$work/edge/log/served.log" || echo 0; }
# Sums are printed with printf: awk prints a large sum as 3.6138e+09. Bytes the origin sent after line FROM; bytes the edge sent after line FROM (its marks left out).
origin_bytes_since() { tail -n +$(($1 + 1)) "$work/nginx/access.log" | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
edge_bytes_since() {
  tail -n +$(($1 + 1)) "$work/edge/log/served.log" | awk 'index($5, "log-mark.invalid") == 0 { s += $1 + $2 } END { printf "%.0f\n", s }'
}

# A game of the mixed profile's shape, scaled: 3 large files and SMALL files of 1 to 100 KiB.
make_game() {
  perl -e '
    my ($dir, $count, $large) = @ARGV;
    srand(1213);
    open(my $random, "<:raw", "/dev/urandom") or die "urandom: $!";
    for my $i (0 .. $count - 1) {
      my $folder = "$dir/Data/P" . ($i % 50);
      mkdir "$dir"; mkdir "$dir/Data"; mkdir $folder;
      open(my $out, ">:raw", "$folder/f$i.dat") or die "$!";
      my $n = 1024 + int(rand(100 * 1024 - 1024 + 1));
      read($random, my $bytes, $n) == $n or die "urandom: short read";
      print $out $bytes;
      close $out or die "$!";
    }
    for my $i (1 .. 3) {
      open(my $out, ">:raw", "$dir/Data/archive$i.pak") or die "$!";
      for (1 .. $large) { read($random, my $mib, 1048576); print $out $mib; }
      close $out or die "$!";
    }' "$@"
}

# 1 % of each large file, in 10 stretches spread over it.
patch_game() {
  perl -e '
    my ($dir) = @ARGV;
    open(my $random, "<:raw", "/dev/urandom") or die "urandom: $!";
    for my $i (1 .. 3) {
      my $file = "$dir/Data/archive$i.pak";
      my $size = -s $file;
      my $stretch = int($size / 1000);
      open(my $out, "+<:raw", $file) or die "$!";
      for my $k (0 .. 9) {
        seek($out, int(($k + 0.5) * $size / 10), 0);
        read($random, my $bytes, $stretch);
        print $out $bytes;
      }
      close $out or die "$!";
    }' "$@"
}

publish() {
  "$build/tools/publish/brelix-publish" build --game "$1" --store "$2" --lang "en=English=$work/lang-en" \
    --key "$key" >/dev/null
}

objects_bytes() { find "$1/o" -type f ! -name '*.chunks' -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

say "Making the game: 3 files of $large_mib MiB beside $small_files of 1-100 KiB, and its patch"
mkdir -p "$work/lang-en"
echo english >"$work/lang-en/en.txt"
make_game "$work/game" "$small_files" "$large_mib"
publish "$work/game" "$work/store-1"
cp -a "$work/store-1" "$work/store-2"
patch_game "$work/game"
sleep 1  # the new manifest pair gets another modification second, so other validators
publish "$work/game" "$work/store-2"
build_bytes=$(objects_bytes "$work/store-1")
game_bytes=$(find "$work/game" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s + 8 }')  # + en.txt
pair_bytes=$(($(stat -c %s "$work/store-1/manifest.json") + $(stat -c %s "$work/store-1/manifest.sig")))
say "$(find "$work/store-1/o" -type f ! -name '*.chunks' | wc -l) objects, $((build_bytes / 1048576)) MiB; manifest pair $pair_bytes bytes"

# The launcher folders, one a player, each with its own brelixctl.
for ((i = 0; i < largest; i++)); do
  mkdir -p "$work/players/$i"
  cp "$build/app/brelixctl" "$work/players/$i/"
done

# Runs ACTION (install, patch, idle) in players 0..N-1 at the same moment; each one's seconds
# and exit status go to $work/times/<action>.<i>.
herd() {
  local action="$1" n="$2" i pids=()
  rm -rf "$work/times"
  mkdir -p "$work/times"
  for ((i = 0; i < n; i++)); do
    (
      set +e
      cd "$work/players/$i" || exit 1
      start=$EPOCHREALTIME
      case "$action" in
        idle) ./brelixctl check >/dev/null 2>"$work/times/$action.$i.err" ;;
        *) ./brelixctl check >/dev/null 2>"$work/times/$action.$i.err" &&
          ./brelixctl update >/dev/null 2>>"$work/times/$action.$i.err" ;;
      esac
      status=$?
      echo "$start $EPOCHREALTIME $status" >"$work/times/$action.$i"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"  # the players only: the servers are children of this shell too
}

# First-run successes: exit 0 and a game folder of the build's size.
successes() {
  local n="$1" i ok=0 status size
  for ((i = 0; i < n; i++)); do
    status=$(awk '{ print $3 }' "$work/times/$2.$i")
    size=$(find "$work/players/$i/Game" -type f ! -path '*/.brelix-tmp/*' -printf '%s\n' 2>/dev/null |
      awk '{ s += $1 } END { printf "%.0f\n", s }')
    if [ "$status" = 0 ] && [ "$size" = "$game_bytes" ]; then ok=$((ok + 1)); else
      echo "player $i, $2: exit $status, $size of $game_bytes bytes: $(tail -2 "$work/times/$2.$i.err")" >&2
    fi
  done
  echo "$ok"
}

# "p50 p95 max" of the herd's seconds for ACTION.
percentiles() {
  cat "$work/times/$1".[0-9]* | awk '{ print $2 - $1 }' | sort -n |
    awk '{ v[n++] = $1 } END { i50 = int(0.5 * (n - 1) + 0.5); i95 = int(0.95 * (n - 1) + 0.5)
      printf "%.3f %.3f %.3f\n", v[i50], v[i95], v[n - 1] }'
}

reset_players() {
  local n="$1" i
  for ((i = 0; i < n; i++)); do rm -rf "$work/players/$i/Game" "$work/players/$i/launcher.json" "$work/players/$i/logs"; done
  sync
}

key_of() { echo "herd $n|$1"; }  # of the herd size now running
for n in $sizes; do
  for ((run = 1; run <= runs; run++)); do
    say "herd of $n, run $run of $runs (load average $(load_average))"
    # The reference: one player alone, through a new edge, on the old build and then the patch.
    stop_servers
    ln -sfn "$work/store-1" "$work/origin-root"
    start_origin
    start_edge
    reset_players 1
    herd install 1
    [ "$(successes 1 install)" = 1 ] || { echo "the lone player's install failed" >&2; exit 1; }
    read -r solo _ <<<"$(percentiles install)"
    ln -sfn "$work/store-2" "$work/origin-root"
    settle_logs
    o0=$(origin_lines)
    herd patch 1
    [ "$(successes 1 patch)" = 1 ] || { echo "the lone player's patch failed" >&2; exit 1; }
    settle_logs
    solo_patch_bytes=$(origin_bytes_since "$o0")
    read -r solo_patch _ <<<"$(percentiles patch)"
    sample "$samples" "$(key_of "alone|install|s")" "$run" "$solo"
    sample "$samples" "$(key_of "alone|patch|s")" "$run" "$solo_patch"
    sample "$samples" "$(key_of "alone|patch|origin")" "$run" "$solo_patch_bytes"

    # The herd, through a new edge with an empty cache.
    stop_servers
    ln -sfn "$work/store-1" "$work/origin-root"
    start_origin
    start_edge
    reset_players "$n"
    for action in install patch idle; do
      [ "$action" != patch ] || ln -sfn "$work/store-2" "$work/origin-root"
      settle_logs
      o0=$(origin_lines) e0=$(edge_lines)
      herd "$action" "$n"
      settle_logs
      ok=$(successes "$n" "$action")
      origin=$(origin_bytes_since "$o0") edge=$(edge_bytes_since "$e0")
      read -r p50 p95 max <<<"$(percentiles "$action")"
      sample "$samples" "$(key_of "$action|ok")" "$run" "$ok"
      sample "$samples" "$(key_of "$action|origin")" "$run" "$origin"
      sample "$samples" "$(key_of "$action|edge")" "$run" "$edge"
      sample "$samples" "$(key_of "$action|p50")" "$run" "$p50"
      sample "$samples" "$(key_of "$action|p95")" "$run" "$p95"
      sample "$samples" "$(key_of "$action|max")" "$run" "$max"
      case "$action" in
        install) sample "$samples" "$(key_of "install|copy")" "$run" "$build_bytes" ;;
        idle)
          sample "$samples" "$(key_of "idle|per_launch")" "$run" "$((edge / n))"
          sample "$samples" "$(key_of "idle|pair")" "$run" "$pair_bytes"
          ;;
      esac
      echo "herd of $n, run $run: $action: $ok/$n succeeded; origin $origin bytes, edge $edge bytes;" \
        "p50 $p50 s, p95 $p95 s, max $max s" >&2
    done
    reset_players "$n"
  done
done
stop_servers

mib() { awk -v b="$1" 'BEGIN { if (b < 1048576) printf "%.1f KiB", b / 1024; else printf "%.1f MiB", b / 1048576 }'; }
median() { stats "$samples" "$1" | cut -d' ' -f1; }
revision=$(git -C "$src" describe --always --dirty 2>/dev/null || echo unknown)
echo "Source: $revision. Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo);" \
  "load average at the end $(load_average)."
echo "Game: 3 files of $large_mib MiB beside $small_files of 1-100 KiB; $(mib "$build_bytes") of objects;" \
  "manifest pair $pair_bytes bytes. Edge: Traffic Server $(traffic_server -V 2>&1 | sed -n 's/.*Traffic Server \([0-9.]*\).*/\1/p' | head -1)," \
  "$edge_threads event threads. Medians of $runs runs (each run from an empty cache)."
echo
echo "| herd | step | first-run successes | origin sent | one copy | edge sent | herd × one copy | p50 | p95 | max | alone |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for n in $sizes; do
  for action in install patch idle; do
    case "$action" in
      install) copy=$build_bytes alone="$(median "herd $n|alone|install|s") s" ;;
      patch) copy=$(median "herd $n|alone|patch|origin") alone="$(median "herd $n|alone|patch|s") s" ;;
      idle) copy=$pair_bytes alone="—" ;;
    esac
    origin=$(median "herd $n|$action|origin") edge=$(median "herd $n|$action|edge")
    printf '| %s | %s | %s/%s (lowest %s) | %s | %s | %s | %s | %s s | %s s | %s s | %s |\n' "$n" "$action" \
      "$(median "herd $n|$action|ok")" "$n" "$(stats "$samples" "herd $n|$action|ok" | cut -d' ' -f2)" \
      "$(mib "$origin") ($(awk -v a="$origin" -v b="$copy" 'BEGIN { printf "%.3f×", a / b }'))" "$(mib "$copy")" \
      "$(mib "$edge")" "$(awk -v a="$edge" -v b="$copy" -v n="$n" 'BEGIN { printf "%.3f×", a / (b * n) }')" \
      "$(median "herd $n|$action|p50")" "$(median "herd $n|$action|p95")" "$(median "herd $n|$action|max")" "$alone"
  done
  idle=$(median "herd $n|idle|edge")
  echo "| $n | idle bytes per launch at the edge | $((idle / n)) bytes | | manifest pair: $pair_bytes bytes | | | | | | |"
done
