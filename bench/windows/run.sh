#!/usr/bin/env bash
# Informational figures under Wine (Wine is not Windows; no goal rides on them): the client
# library's *IDN? round trip beside a bare named-pipe ping-pong, in one run, and brisel.exe idn
# as a whole process. Needs a built tree: scripts/build-windows.sh build-windows.
# Usage: bench/windows/run.sh [BUILD_DIR] [ROUND_TRIPS] [PROCESS_RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build-windows}" && pwd)
round_trips=${2:-2000}
runs=${3:-20}
wine_run=$root/cmake/wine-run.sh
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# A prefix of its own: the stand-in must be alone with its application type.
export WINEPREFIX=$build/bench-windows/wine-prefix
work=$build/bench-windows
mkdir -p "$work"
sim_pid=
server_pid=
cleanup() {
  for pid in $sim_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

bench=$build/bin/bench_wine_round_trip.exe
x86_64-w64-mingw32-gcc-posix -O2 -std=c11 -Wall -Werror -I"$root/include" "$root/bench/windows/wine_round_trip.c" \
  "$build/import/libBrisel64.dll.a" -o "$bench"
bash "$root/tests/windows/package_prefix.sh" "$WINEPREFIX"

# Output to files: Wine's helper processes would hold a pipe open.
wait_for() {
  for ((i = 0; i < 600; ++i)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}
"$wine_run" "$build/bin/analyser-sim.exe" --quiet --open "$root/sim/samples/i2c-sensor-bus.capture.json" \
  >"$work/sim.out" 2>&1 </dev/null &
sim_pid=$!
wait_for "$work/sim.out" "analyser-sim ready"
"$wine_run" "$bench" pipe-server >"$work/server.out" 2>&1 </dev/null &
server_pid=$!
wait_for "$work/server.out" "pipe ready"

"$wine_run" "$bench" library "$round_trips" >"$work/library.out" 2>&1
"$wine_run" "$bench" pipe-client "$round_trips" >"$work/pipe.out" 2>&1
tr -d '\r' <"$work/library.out"
tr -d '\r' <"$work/pipe.out"

# brisel.exe idn, start to exit, against the same stand-in.
"$wine_run" "$build/bin/brisel.exe" idn >"$work/idn.out" 2>&1
times=()
for ((i = 0; i < runs; ++i)); do
  start=$(date +%s%N)
  "$wine_run" "$build/bin/brisel.exe" idn >"$work/idn.out" 2>&1
  times+=($((($(date +%s%N) - start) / 1000000)))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "brisel.exe idn (whole process, warm Wine server): $runs runs, median $(sed -n "$((runs / 2 + 1))p" <<<"$sorted") ms, min $(head -1 <<<"$sorted") ms, max $(tail -1 <<<"$sorted") ms"
cleanup
# The prefix is the benchmark's own: its server need not linger.
"$wineserver" -k 2>/dev/null || true
