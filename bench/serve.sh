# The build, game folders, their stores, nginx serving them over HTTPS on 127.0.0.1 and launcher
# folders to install them into, for the benchmark scripts (sourced, not run). The script sets,
# before calling these: src (the source tree), build (its build, whose brelixctl and
# brelix-publish these use), work (its work folder) and key (the manifest's signing key); and
# stops nginx on its way out (stop_nginx).

# Builds brelixctl and brelix-publish in $build (first made a release build dialling
# https://127.0.0.1:48451/ with the test CA when it has none: the tests' builds dial 48443) and
# sets port to the port that build dials, where nginx is to listen; it must be free.
use_build() {
  if [ ! -x "$build/app/brelixctl" ]; then
    cmake --preset release -B "$build" -DBRELIX_PATCH_URL="https://127.0.0.1:48451/" \
      -DBRELIX_PATCH_CA="$src/tests/support/test-ca.pem" -DBRELIX_BUILD_TESTS=OFF -DBRELIX_BUILD_BENCH=OFF \
      -DBRELIX_BUILD_SHELL=OFF >/dev/null
  fi
  cmake --build "$build" --target brelixctl brelix-publish >/dev/null
  port=$(sed -n 's|.*patch_url = "https://127\.0\.0\.1:\([0-9]*\)/".*|\1|p' "$build/generated/brelix/config.hpp")
  [ -n "$port" ] || { echo "$build does not dial https://127.0.0.1:PORT/ (see the usage above)" >&2; exit 1; }
  require_free_port "$port"
}

# Ends the script when something already listens on 127.0.0.1:PORT: require_free_port PORT.
require_free_port() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "port $1 is taken by another server; stop it first" >&2
    exit 1
  fi
}

# Waits until the nginx started with the folder DIR takes connections on PORT, or ends the script
# with its error log: await_nginx PORT DIR.
await_nginx() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$2/error.log")" >&2
  exit 1
}

nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}

# The CPU time nginx has used so far, in seconds (its scheduler's count, to the nanosecond).
nginx_cpu() { awk '{ printf "%.6f\n", $1 / 1e9 }' "/proc/$nginx_pid/schedstat"; }

# nginx as a CDN edge would serve a store: static files, TLS, HTTP/2 and HTTP/1.1, ranges:
# start_nginx ROOT [ACCESS_LOG] [RATE]. With ACCESS_LOG, each response's body bytes and the
# client's user agent go there, a line a response; without (or empty), nothing is logged. With
# RATE, each response is sent at most at RATE bytes a second (nginx's limit_rate).
start_nginx() {
  local root="$1" dir="$work/nginx" logging="  access_log off;" pace=""
  mkdir -p "$dir/tmp"
  [ -z "${2:-}" ] || logging="  log_format wire '\$body_bytes_sent \"\$http_user_agent\"';
  access_log $2 wire;"
  [ -z "${3:-}" ] || pace="
    limit_rate $3;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
$logging
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $src/tests/support/test-server.pem;
    ssl_certificate_key $src/tests/support/test-server-key.pem;
    root $root;$pace
  }
}
EOF
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  await_nginx "$port" "$dir"
}

# A game folder of COUNT files with sizes drawn from MIN..MAX bytes, spread over 50 folders;
# every REPEAT-th file (20 unless told, 0 for none) repeats the content of the one 7 before it.
# One process writes them all: make_game DIR COUNT MIN MAX [REPEAT].
make_game() {
  perl -e '
    my ($dir, $count, $min, $max, $repeat) = @ARGV;
    $repeat //= 20;
    srand(1213);
    open(my $random, "<:raw", "/dev/urandom") or die "urandom: $!";
    mkdir "$dir"; mkdir "$dir/Data";
    my $path = sub { my $i = shift; "$dir/Data/P" . ($i % 50) . "/f$i.dat" };
    for my $i (0 .. $count - 1) {
      mkdir "$dir/Data/P" . ($i % 50);
      open(my $out, ">:raw", $path->($i)) or die "$!";
      if ($repeat > 0 && $i % $repeat == $repeat - 1) {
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

# Publishes GAME into STORE as build 1 with one language: publish GAME STORE.
publish() {
  local game="$1" store="$2"
  mkdir -p "$work/lang-en"
  echo "english" >"$work/lang-en/en.txt"
  "$build/tools/publish/brelix-publish" build --game "$game" --store "$store" \
    --lang "en=English=$work/lang-en" --serial 1 --key "$key" >/dev/null
}

# A launcher folder with this build's brelixctl and nothing else: new_launcher DIR.
new_launcher() {
  retire "$1"
  mkdir -p "$1"
  cp "$build/app/brelixctl" "$1/"
}

# Moves folders of many files out of the way instead of deleting them; they go with the work
# folder at the end. On ext4 without a journal (this kind of virtual machine's disk) a new file's
# inode is looked for past every inode freed in the last minutes, so a command run right after
# thousands of files were deleted pays for them, by chance of where its folder lands: the runs
# would measure the deletions before them rather than the commands. A folder of few files (the
# large profile's 1.5 GiB) is deleted at once.
retired=0
retire() {
  local dir
  for dir in "$@"; do
    [ -e "$dir" ] || continue
    if [ "$(find "$dir" -type f | head -n 1000 | wc -l)" -lt 1000 ]; then
      rm -rf "$dir"
    else
      mkdir -p "$work/retired"
      mv "$dir" "$work/retired/$((retired += 1))"
    fi
  done
}
