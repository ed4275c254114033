#!/usr/bin/env bash
# Patching one large file, in one run on the same data with the page cache warm. One file and
# three new versions of it:
#   (a) 1 % of it changed in 100 scattered places;
#   (b) 4 MiB inserted at offset 1 MiB;
#   (c) entirely new contents.
# For each version, the bytes that crossed the wire (nginx's $bytes_sent of every response,
# headers included, so indexes and control files count) and the wall time (for brelixctl also
# its peak RSS; its time the mean of two runs of each way, after an untimed one) of:
#   - `brelixctl update` with chunk reuse (HTTPS, HTTP/2), from an install of the old file;
#   - `brelixctl update` with the chunk index hidden: the whole download, as before chunk reuse;
#   - zsync 0.6.2 with zsyncmake's control file, seeded with the old file, over plain HTTP
#     (zsync speaks no HTTPS);
#   - casync: `casync make` into a chunk store, `casync extract --seed=` the old file, over plain
#     HTTP from the same nginx.
# Then the chunker's speed on one core (bench/chunk_bench) when it is built.
#
# usage: bench/delta_bench.sh [BUILD_DIR]
#   BUILD_DIR   a release build whose patch URL is https://127.0.0.1:PORT/ with the test CA;
#               made for port 48451 when it has none yet. Default: build/bench-release.
#               Plain HTTP is served on PORT + 1.
#   DELTA_MIB   the file's size in MiB, default 1536
#   BENCH_DIR   where the generated data goes, default a new folder under /tmp; removed at the end
#   DELTA_CASES which versions to run, default "a b c" (for timing one case again)
#   DELTA_TOOLS which tools to run, default "brelixctl zsync casync"
#   DELTA_RUNS  timed runs of each of brelixctl's two ways, default 2 (the median is reported)
#   DELTA_FS    where the launcher's folder lies, default "here" (BENCH_DIR's file system); any of
#               "ext4 xfs btrfs" adds brelixctl's two ways on a file system of that kind, made in
#               an image file loop-mounted for the run (needs root, loop devices and mkfs.xfs /
#               mkfs.btrfs; a kind that cannot be mounted is skipped, and the report says why).
#               On those, the bytes written are the loop device's own count (sectors written,
#               after a sync), so they hold the journal and metadata too.
# Needs nginx, openssl, python3, zsync and casync (scripts/setup installs them; xfsprogs and
# btrfs-progs for DELTA_FS).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$src/build/bench-release}")"
size_mib="${DELTA_MIB:-1536}"
ca="$src/tests/support/test-ca.pem"
key="$src/tests/support/test-manifest-key.pem"

if [ ! -x "$build/app/brelixctl" ]; then
  cmake --preset release -B "$build" -DBRELIX_PATCH_URL="https://127.0.0.1:48451/" -DBRELIX_PATCH_CA="$ca" \
    -DBRELIX_BUILD_TESTS=OFF -DBRELIX_BUILD_SHELL=OFF >/dev/null
fi
cmake --build "$build" --target brelixctl brelix-publish >/dev/null
cmake --build "$build" --target chunk_bench >/dev/null 2>&1 || true
port=$(sed -n 's|.*patch_url = "https://127\.0\.0\.1:\([0-9]*\)/".*|\1|p' "$build/generated/brelix/config.hpp")
[ -n "$port" ] || { echo "$build does not dial https://127.0.0.1:PORT/ (see the usage above)" >&2; exit 1; }
plain_port=$((port + 1))
for p in "$port" "$plain_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "port $p is taken by another server; stop it first" >&2
    exit 1
  fi
done

work="${BENCH_DIR:-$(mktemp -d /tmp/brelix-delta-bench.XXXXXX)}"
mkdir -p "$work"
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
mounted=()
unmount_all() {
  for m in ${mounted[@]+"${mounted[@]}"}; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
}
trap 'stop_nginx; unmount_all; rm -rf "$work"' EXIT
say() { printf '== %s\n' "$*" >&2; }

store="$work/store" plain="$work/plain" logfile="$work/nginx/access.log"
mkdir -p "$store" "$plain" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  log_format wire '\$bytes_sent "\$request" \$status "\$http_range"';
  access_log $logfile wire;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $src/tests/support/test-server.pem;
    ssl_certificate_key $src/tests/support/test-server-key.pem;
    root $store;
  }
  server {
    listen 127.0.0.1:$plain_port;
    root $plain;
  }
}
EOF
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

random_file() {  # random_file PATH MIB SEED
  # openssl ends on the broken pipe when head has enough: that is its way out, not a failure.
  { openssl enc -aes-128-ctr -pass "pass:$3" -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } | head -c "$(($2 << 20))" >"$1"
  [ "$(stat -c %s "$1")" -eq "$(($2 << 20))" ] || { echo "cannot make $1" >&2; exit 1; }
}

say "Data: a $size_mib MiB file and three new versions"
random_file "$work/old.pak" "$size_mib" old
cp "$work/old.pak" "$work/a.pak"
# (a) 100 places spread over the file, together 1 % of it, each at a random spot of its stretch.
python3 "$src/bench/change_places.py" "$work/a.pak" 18
{ head -c $((1 << 20)) "$work/old.pak"; head -c $((4 << 20)) /dev/urandom; tail -c +$(((1 << 20) + 1)) "$work/old.pak"; } >"$work/b.pak"
random_file "$work/c.pak" "$size_mib" new
changed_a=$(( (size_mib << 20) / 100 / 100 * 100 ))
changed_b=$((4 << 20))
changed_c=$(stat -c %s "$work/c.pak")

serial=0
publish() {  # publish FILE: a build whose big file is FILE
  serial=$((serial + 1))
  local game="$work/game$serial"
  mkdir -p "$game/Data" "$work/en$serial/Data"
  echo "game $serial" >"$game/Brelix.exe"
  ln "$1" "$game/Data/big.pak"
  echo english >"$work/en$serial/Data/en.txt"
  "$build/tools/publish/brelix-publish" build --game "$game" --store "$store" --serial "$serial" \
    --lang "en=English=$work/en$serial" --key "$key" >/dev/null
  rm -rf "$game" "$work/en$serial"
}

now() { date +%s.%N; }
log_lines() { [ -f "$logfile" ] && wc -l <"$logfile" || echo 0; }
# Bytes and requests nginx logged after line $1 (waits for the log to settle first).
wire_since() {
  sleep 0.5
  tail -n +$(($1 + 1)) "$logfile" | awk '{ bytes += $1; n++ } END { printf "%d %d\n", bytes, n }'
}
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

results=()
record() { results+=("$1|$2|$3|$4|$5|$6"); }  # case tool bytes requests seconds note

say "Installing the old build"
publish "$work/old.pak"
runs="${DELTA_RUNS:-2}"
filesystems="${DELTA_FS:-here}"
skipped_fs=()
declare -A root_of=() device_of=()
for fs_kind in $filesystems; do
  if [ "$fs_kind" = here ]; then
    root_of[here]="$work"
    continue
  fi
  # An image with room for the old install, a copy of it and the new file, sparse until written.
  image="$work/$fs_kind.img" root="$work/on-$fs_kind"
  mkdir -p "$root"
  truncate -s $(((size_mib * 4 + 1024) << 20)) "$image"
  case $fs_kind in
    xfs) make=(mkfs.xfs -q -m reflink=1 "$image") ;;
    btrfs) make=(mkfs.btrfs -q "$image") ;;
    ext4) make=(mkfs.ext4 -q -F "$image") ;;
    *) echo "DELTA_FS: unknown file system '$fs_kind'" >&2; exit 2 ;;
  esac
  if ! why=$("${make[@]}" 2>&1 >/dev/null); then
    skipped_fs+=("$fs_kind: cannot make the file system: ${why:-${make[0]} failed}")
    continue
  fi
  if ! why=$(mount -o loop "$image" "$root" 2>&1); then
    skipped_fs+=("$fs_kind: cannot mount its image here: ${why:-mount failed}")
    continue
  fi
  mounted+=("$root")
  root_of[$fs_kind]="$root"
  device_of[$fs_kind]=$(basename "$(findmnt -no SOURCE "$root")")
done
for fs_kind in "${!root_of[@]}"; do
  base="${root_of[$fs_kind]}/launcher"
  mkdir -p "$base"
  cp "$build/app/brelixctl" "$base/"
  (cd "$base" && ./brelixctl check >/dev/null && ./brelixctl update >/dev/null)
done

# Bytes the loop device under file system $1 has written so far (none for "here").
written_so_far() {
  [ "$1" = here ] && { echo 0; return; }
  echo $(($(awk '{ print $7 }' "/sys/block/${device_of[$1]}/stat") * 512))
}

# One update from a fresh copy of the old install on file system $2; sets `update_bytes`,
# `update_requests`, `update_seconds`, `update_written` and `update_note`.
update_once() {  # update_once chunks|whole FS
  local root="${root_of[$2]}"
  local base="$root/launcher" folder="$root/launcher-$1" mark start end before
  rm -rf "$folder"
  cp -a --reflink=auto "$base" "$folder"
  (cd "$folder" && ./brelixctl check >/dev/null)
  [ "$1" = whole ] && mv "$index" "$index.hidden"
  sync  # the copies and the publishing above are on disk: no write-back in anyone's time
  mark=$(log_lines)
  before=$(written_so_far "$2")
  start=$(now)
  update_note=$(cd "$folder" && /usr/bin/time -f %M -o "$work/rss" ./brelixctl update | grep -E "^(fetched|of them)" | tr '\n' ' ' || true)
  end=$(now)
  sync
  update_written=$(($(written_so_far "$2") - before))
  update_note="${update_note% }; peak RSS $(($(tail -n 1 "$work/rss") / 1024)) MiB"
  [ "$1" = whole ] && mv "$index.hidden" "$index"
  read -r update_bytes update_requests < <(wire_since "$mark")
  update_seconds=$(seconds "$start" "$end")
  cmp -s "$folder/Game/Data/big.pak" "$new" || { echo "brelixctl ($1) installed a wrong file" >&2; exit 1; }
  rm -rf "$folder"
}

cases="${DELTA_CASES:-a b c}" tools=" ${DELTA_TOOLS:-brelixctl zsync casync} "
for case in $cases; do
  new="$work/$case.pak"
  say "Case ($case)"
  publish "$new"
  h=$(sha256sum "$new" | cut -c1-64)
  index="$store/o/${h:0:2}/$h.chunks"

  if [[ "$tools" == *" brelixctl "* ]]; then
    for fs_kind in $filesystems; do
      [ -n "${root_of[$fs_kind]:-}" ] || continue
      # The first large update after publishing a version runs up to 2 s slower than the next ones,
      # whichever way it fetches: one untimed update first, then the two ways taking turns
      # (chunks, whole, whole, chunks, ...), each given by the median of its runs.
      update_once whole "$fs_kind"
      declare -A took=() bytes_of=() requests_of=() note_of=() written_of=()
      for ((run = 0; run < runs; run++)); do
        order="chunks whole"
        ((run % 2)) && order="whole chunks"
        for mode in $order; do
          update_once "$mode" "$fs_kind"
          took[$mode]="${took[$mode]:-} $update_seconds"
          written_of[$mode]="${written_of[$mode]:-} $update_written"
          bytes_of[$mode]=$update_bytes requests_of[$mode]=$update_requests note_of[$mode]=$update_note
        done
      done
      on=""
      [ "$fs_kind" = here ] || on=" on $fs_kind"
      for mode in chunks whole; do
        median=$(tr ' ' '\n' <<<"${took[$mode]}" | grep . | sort -g | awk '{ v[NR] = $1 } END {
          printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
        written=$(tr ' ' '\n' <<<"${written_of[$mode]}" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
        note="${note_of[$mode]}; runs${took[$mode]} s"
        [ "$fs_kind" = here ] || note="$note; written $written bytes (runs:${written_of[$mode]})"
        record "$case" "brelixctl update$on ($mode)" "${bytes_of[$mode]}" "${requests_of[$mode]}" "$median" "$note"
      done
    done
  fi

  if [[ "$tools" == *" zsync "* ]]; then
    ln "$new" "$plain/$case.pak"
    zsyncmake -u "http://127.0.0.1:$plain_port/$case.pak" -o "$plain/$case.pak.zsync" "$new" >/dev/null 2>&1
    control=$(stat -c %s "$plain/$case.pak.zsync")
    mkdir -p "$work/zsync" && rm -f "$work/zsync/out.pak"
    sync  # the copies and the publishing above are on disk: no write-back in anyone's time
    mark=$(log_lines)
    start=$(now)
    (cd "$work/zsync" && zsync -q -i "$work/old.pak" -o out.pak "http://127.0.0.1:$plain_port/$case.pak.zsync" >/dev/null 2>&1)
    end=$(now)
    read -r bytes requests < <(wire_since "$mark")
    cmp -s "$work/zsync/out.pak" "$new" || { echo "zsync made a wrong file" >&2; exit 1; }
    record "$case" "zsync (plain HTTP)" "$bytes" "$requests" "$(seconds "$start" "$end")" "control file $control bytes"
    rm -rf "$work/zsync" "$plain/$case.pak"
  fi

  [[ "$tools" == *" casync "* ]] || continue
  casync make --store="$plain/castr" "$plain/$case.caibx" "$new" >/dev/null 2>&1
  castr=$(du -sb "$plain/castr" | cut -f1)
  rm -f "$work/casync.pak"
  sync  # the copies and the publishing above are on disk: no write-back in anyone's time
  mark=$(log_lines)
  start=$(now)
  casync extract --store="http://127.0.0.1:$plain_port/castr" --seed="$work/old.pak" \
    "http://127.0.0.1:$plain_port/$case.caibx" "$work/casync.pak" >/dev/null 2>&1
  end=$(now)
  read -r bytes requests < <(wire_since "$mark")
  cmp -s "$work/casync.pak" "$new" || { echo "casync made a wrong file" >&2; exit 1; }
  record "$case" "casync extract --seed (plain HTTP)" "$bytes" "$requests" "$(seconds "$start" "$end")" "chunk store $castr bytes"
  rm -rf "$plain/castr" "$plain/$case.caibx" "$work/casync.pak"
done

echo "delta: one file of $size_mib MiB; changed bytes: (a) $changed_a, (b) $changed_b, (c) $changed_c"
for why in ${skipped_fs[@]+"${skipped_fs[@]}"}; do echo "skipped $why"; done
printf '%-5s %-36s %14s %9s %9s %9s  %s\n' case tool "wire bytes" "×changed" requests seconds note
for row in "${results[@]}"; do
  IFS='|' read -r c tool bytes requests secs note <<<"$row"
  changed_var="changed_$c"
  printf '%-5s %-36s %14s %9s %9s %9s  %s\n' "$c" "$tool" "$bytes" \
    "$(awk -v a="$bytes" -v b="${!changed_var}" 'BEGIN { printf "%.2f", a / b }')" "$requests" "$secs" "$note"
done
if [ -x "$build/bench/chunk_bench" ]; then
  echo
  "$build/bench/chunk_bench" --benchmark_min_time=2 2>/dev/null | grep '^BM_'
fi
