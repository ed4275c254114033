# Repeated measurements and their summaries, for the benchmark scripts (sourced, not run).
#
# A samples file holds one measurement a line, "KEY<TAB>RUN<TAB>VALUE": KEY names what was
# measured (e.g. "small|brelixctl update|wall"), RUN the run it belongs to (1..N). Measures that
# are compared are taken in the same runs, taking turns, so a run's pair saw the same load; their
# ratio is the ratio of the medians, and its spread the lowest and highest ratio of one run's pair.

# Appends one measurement: sample FILE KEY RUN VALUE.
sample() { printf '%s\t%s\t%s\n' "$2" "$3" "$4" >>"$1"; }

# "median min max n" of KEY's values, or nothing when it has none: stats FILE KEY. (OFMT: byte
# counts pass 2^31, which mawk would print as 3.6138e+09.)
stats() {
  awk -F'\t' -v key="$2" -v OFMT='%.15g' '
    $1 == key { v[n++] = $3 + 0 }
    END {
      if (!n) exit
      for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      median = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
      print median, v[0], v[n - 1], n
    }' "$1"
}

# "ratio min max runs within" for A over B: the ratio of the medians, the lowest and highest ratio
# of the runs that measured both, their number, and how many of them are at most GOAL (all of
# them when no goal is given): paired FILE KEY_A KEY_B [GOAL].
paired() {
  awk -F'\t' -v a="$2" -v b="$3" -v goal="${4:-}" '
    function median(v, n,   i, j, t) {
      for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
    }
    $1 == a { va[na++] = $3 + 0; ra[$2] = $3 + 0 }
    $1 == b { vb[nb++] = $3 + 0; rb[$2] = $3 + 0 }
    END {
      if (!na || !nb) exit
      mb = median(vb, nb)
      if (mb <= 0) exit
      low = ""; high = ""; runs = 0; within = 0
      for (run in ra) {
        if (!(run in rb) || rb[run] <= 0) continue
        r = ra[run] / rb[run]; runs++
        if (goal == "" || r <= goal + 0) within++
        if (low == "" || r < low) low = r
        if (high == "" || r > high) high = r
      }
      printf "%.4f %.4f %.4f %d %d\n", median(va, na) / mb, (low == "" ? 0 : low), (high == "" ? 0 : high), runs, within
    }' "$1"
}

# Adds KEY_OUT's values as the sum of KEY_A's and KEY_B's of the same run: sum_runs FILE KEY_OUT KEY_A KEY_B.
sum_runs() {
  awk -F'\t' -v a="$3" -v b="$4" -v out="$2" '
    $1 == a { va[$2] = $3 } $1 == b { vb[$2] = $3 }
    END { for (run in va) if (run in vb) printf "%s\t%s\t%s\n", out, run, va[run] + vb[run] }' "$1" >>"$1.sum"
  cat "$1.sum" >>"$1"
  rm -f "$1.sum"
}

# Adds KEY_OUT's values as the lower of KEY_A's and KEY_B's of the same run: min_runs FILE KEY_OUT KEY_A KEY_B.
min_runs() {
  awk -F'\t' -v a="$3" -v b="$4" -v out="$2" '
    $1 == a { va[$2] = $3 } $1 == b { vb[$2] = $3 }
    END { for (run in va) if (run in vb) printf "%s\t%s\t%s\n", out, run, (va[run] + 0 < vb[run] + 0 ? va[run] : vb[run]) }' "$1" >>"$1.min"
  cat "$1.min" >>"$1"
  rm -f "$1.min"
}

# "1.23 s (1.10–1.40)": a median with its range, FORMAT for each of the three numbers and UNIT
# after the median: spread FILE KEY FORMAT [UNIT] [SCALE]. The values are divided by SCALE (1).
spread() {
  local line
  line=$(stats "$1" "$2")
  [ -n "$line" ] || return 0
  awk -v l="$line" -v f="$3" -v u="${4:-}" -v s="${5:-1}" 'BEGIN {
    split(l, v, " ")
    printf f "%s (" f "–" f ")", v[1] / s, (u == "" ? "" : " " u), v[2] / s, v[3] / s }'
}

# "1.23× (1.10–1.40)" of A over B, or nothing: ratio_spread FILE KEY_A KEY_B.
ratio_spread() {
  local line
  line=$(paired "$1" "$2" "$3")
  [ -n "$line" ] || return 0
  awk -v l="$line" 'BEGIN { split(l, v, " "); printf "%.2f× (%.2f–%.2f)", v[1], v[2], v[3] }'
}

# The load average now: "0.42 1.83 2.98".
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
