#!/usr/bin/env bash
# Runs bench_farlink (X work over a far link) at each delay: a plain client
# reaches an Xvfb through a delaying relay on loopback (bench_delayrelay:
# every chunk held the delay each way), and the proxy reaches its one head,
# an Xvfb of its own, through a relay of the same delay by the head's TCP
# display name (127.0.0.1:R.0); the same work runs against both in turn.
# Prints per delay and case the plain client's time and the proxy's
# (min/median/max), their ratio, and whether the proxy met the goal (1.25
# times plain, or plain plus two of the link's round trips where that is
# more).
# Usage: bench/farlink.sh [BUILD_DIR] [rounds] (default: build, 3 rounds;
# best a built tree without sanitizers). FARLINK_DELAYS='1 20 60' chooses
# the delays (ms each way), FARLINK_CASES=TEXT runs only the rows whose
# case contains TEXT.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
work=$(mktemp -d /tmp/palvon-bench-XXXXXX)
trap 'stop_processes; rm -rf "$work"' EXIT
. "$top/bench/servers.sh"

# The rows: the delays a case runs at (ms each way, comma-separated) and a
# case of bench_farlink with its count (its default without one; see
# bench_farlink with no arguments).
rows=(
  "1,20,60 fill10:100000"
  "1,20    hugefill:500"
  "60      hugefill:300"
  "1,20    hugecopy:500"
  "60      hugecopy:300"
  "1,20,60 copy500:2000"
  "1,20,60 putimage100:500"
  "1,20,60 getproperty:2000"
  "1,20,60 queryextension:1000"
  "1,20,60 internatom:1000"
  "1,20,60 x11perf-rect10"
  "1,20,60 x11perf-seg10"
  "1,20,60 x11perf-copywinwin500"
  "1,20,60 x11perf-putimage100"
  "1,20,60 gtk-start"
  "1,20,60 qt-start"
  "1,20,60 xterm-start"
  "1,20,60 wm-start"
  "1,20,60 glyphcursor:100"
  "1,20,60 cursor:100"
  "1,20,60 saveset:100"
  "1,20,60 keymap:20"
  "1,20,60 listhosts:20"
)

# stop_others: the proxy and the relays of one delay, waited for.
stop_others() {
  local pid
  for pid in "${other_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${other_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  other_pids=()
}

start_xvfb plain 30
plain=$number
start_xvfb head $((plain + 1))
head=$number
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for delay in ${FARLINK_DELAYS:-1 20 60}; do
  # A proxy and two relays per delay; the servers stay.
  start_far_relay $((head + 1)) "$plain" "$delay"
  plainrelay=$number
  start_far_relay $((plainrelay + 1)) "$head" "$delay"
  headrelay=$number
  proxy=$(free_display $((headrelay + 1)))
  start_proxy "$proxy" screen "127.0.0.1:$headrelay.0"
  cases=()
  for row in "${rows[@]}"; do
    read -r delays name <<<"$row"
    [[ ",$delays," == *",$delay,"* ]] || continue
    [[ -z ${FARLINK_CASES:-} || $name == *"$FARLINK_CASES"* ]] || continue
    cases+=("$name")
  done
  echo
  echo "$delay ms each way (plain: 127.0.0.1:$plainrelay to :$plain; proxy :$proxy on 127.0.0.1:$headrelay to :$head)"
  [ ${#cases[@]} -eq 0 ] ||
    "$build/bench/bench_farlink" -r "$rounds" -l "$delay" "${cases[@]}" plain="127.0.0.1:$plainrelay" proxy=":$proxy"
  grep -E "WARNING|PROBLEM" "$work/proxy.$proxy.log" | sort | uniq -c | head -n 6 | sed "s/^/proxy :$proxy: /" || true
  stop_others
  if [[ -z ${FARLINK_CASES:-} || proxy-start == *"$FARLINK_CASES"* ]]; then
    # The proxy's own start to its first client served (a connection and
    # its first round trip), beside a plain client's connection; in round
    # trips of the link too (the goal: 20).
    start_far_relay $((head + 1)) "$plain" "$delay"
    plainrelay=$number
    start_far_relay $((plainrelay + 1)) "$head" "$delay"
    headrelay=$number
    proxy=$(free_display $((headrelay + 1)))
    relays=("${other_pids[@]}")
    times=()
    for ((r = 0; r < rounds; r++)); do
      begun=$(date +%s.%N)
      start_proxy "$proxy" screen "127.0.0.1:$headrelay.0"
      "$build/bench/bench_farlink" -r 1 connect proxy=":$proxy" >/dev/null
      times+=("$(echo "$(date +%s.%N) - $begun" | bc)")
      kill -TERM "$proxy_pid" 2>/dev/null || true
      wait "$proxy_pid" 2>/dev/null || true
      other_pids=("${relays[@]}")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v each="$delay" '{t[NR] = $1} END {m = t[int((NR + 1) / 2)];
      printf "%-22s %7s  proxy %.3f/%.3f/%.3f s, %.1f round trips (median)\n", "proxy-start", 1, t[1], m, t[NR], m / (2 * each / 1000)}'
    "$build/bench/bench_farlink" -r "$rounds" -l "$delay" connect plain="127.0.0.1:$plainrelay" | tail -n 1
    stop_others
  fi
  if [[ -z ${FARLINK_CASES:-} || join == *"$FARLINK_CASES"* ]]; then
    # A far server joins a proxy with DynamicServer (its first head beside
    # the first), timed, and another client's longest round trip meanwhile.
    start_far_relay $((head + 1)) "$head" "$delay"
    headrelay=$number
    start_far_relay $((headrelay + 1)) "$plain" "$delay"
    joinrelay=$number
    proxy=$(free_display $((joinrelay + 1)))
    start_proxy "$proxy" options DynamicServer screen "127.0.0.1:$headrelay.0"
    "$build/bench/bench_farlink" -r "$rounds" -l "$delay" -j "127.0.0.1:$joinrelay" join join-probe proxy=":$proxy"
    grep -E "WARNING|PROBLEM" "$work/proxy.$proxy.log" | sort | uniq -c | head -n 6 | sed "s/^/proxy :$proxy: /" || true
    stop_others
  fi
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
