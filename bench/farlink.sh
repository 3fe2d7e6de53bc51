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
)

# start_far_relay FROM SERVER DELAY: bench_delayrelay on the first number
# from FROM on whose TCP port is free, in front of Xvfb :SERVER; sets
# $number once it listens.
start_far_relay() {
  local from=$1
  while :; do
    number=$(free_display "$from")
    "$build/bench/bench_delayrelay" "$number" "$2" "$3" >"$work/relay.$number.out" 2>&1 &
    local pid=$!
    until grep -q ready "$work/relay.$number.out" || ! kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    if kill -0 "$pid" 2>/dev/null; then
      other_pids+=("$pid")
      return
    fi
    from=$((number + 1))
  done
}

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
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  stop_others
done
