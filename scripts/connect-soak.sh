#!/usr/bin/env bash
# Back-to-back brisel runs against analyser-sim: each run connects, sends its command and
# disconnects, and the next starts at once. With --runners N, N such loops run side by side,
# each against a stand-in of its own application type, all in one TMPDIR, as the soak has them.
# Busy loops load the other cores, since connection races show under load. Counts failed runs
# by their first line and keeps the whole report of the first few.
# Usage: scripts/connect-soak.sh [--runs N per runner] [--runners N] [--busy N] [--build DIR] [-- brisel arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=5000
runners=1
busy=1
build="$root/build"
brisel_args=(idn)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --runners) runners="$2"; shift 2 ;;
    --busy) busy="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --) shift; brisel_args=("$@"); break ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "connect-soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for program in brisel analyser-sim; do
  [[ -x "$build/bin/$program" ]] || { echo "connect-soak.sh: $build/bin/$program is missing; build first" >&2; exit 2; }
done
app_types=(kr dmx gsl rjm qv hz3k)
(( runners >= 1 && runners <= ${#app_types[@]} )) || { echo "connect-soak.sh: --runners is 1 to ${#app_types[@]}" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brisel-connect-soak-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export TMPDIR="$work"
export BRISEL_LIBRARY="$build/lib/libBrisel64.so"
for app_type in "${app_types[@]:0:runners}"; do
  "$build/bin/analyser-sim" --quiet --app-type "$app_type" --open "$root/sim/samples/i2c-sensor-bus.capture.json" \
    >"$work/sim-$app_type.out" 2>"$work/sim-$app_type.err" &
  pids+=($!)
  for _ in $(seq 1 300); do grep -q 'analyser-sim ready' "$work/sim-$app_type.out" 2>/dev/null && break; sleep 0.1; done
  grep -q 'analyser-sim ready' "$work/sim-$app_type.out" || {
    echo "connect-soak.sh: analyser-sim ($app_type) did not start" >&2; cat "$work/sim-$app_type.err" >&2; exit 1; }
done

for _ in $(seq 1 "$busy"); do
  ( while :; do :; done ) &
  pids+=($!)
done

status=0
python3 - "$build" "$runs" "$runners" "${brisel_args[@]}" <<'PY' || status=$?
import collections, os, subprocess, sys, threading, time

build, runs, runners, args = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
app_types = ["kr", "dmx", "gsl", "rjm", "qv", "hz3k"][:runners]
failures = collections.Counter()
reports = []
lock = threading.Lock()

def runner(app_type):
    for i in range(runs):
        r = subprocess.run([f"{build}/bin/brisel", "--app-type", app_type, *args], capture_output=True, text=True)
        if r.returncode != 0:
            first = (r.stderr.splitlines() or ["(no message)"])[0]
            with lock:
                failures[first] += 1
                if len(reports) < 5:
                    reports.append(f"{app_type} run {i} ({time.strftime('%H:%M:%S')}), exit {r.returncode}:\n{r.stderr.rstrip()}")

began = time.monotonic()
threads = [threading.Thread(target=runner, args=(t,)) for t in app_types]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - began
print(f"connect-soak: {runners} x {runs} runs of brisel {' '.join(args)} in {elapsed:.0f}s, "
      f"load average {os.getloadavg()[0]:.1f}, failed {sum(failures.values())}")
for first, count in failures.most_common():
    print(f"  {count:6d}  {first}")
for report in reports:
    print(report)
sys.exit(1 if failures else 0)
PY
for app_type in "${app_types[@]:0:runners}"; do
  echo "analyser-sim ($app_type) said:"
  sort "$work/sim-$app_type.err" | uniq -c | sort -rn | head -10
done
exit $status
