#!/usr/bin/env bash
# The stand-in as the very first program of a new Wine prefix, then brisel beside it: brisel
# must answer at once, not wait for the stand-in to end.
# Usage: fresh_prefix_test.sh WINE_RUN BIN_DIR PREFIX
set -euo pipefail
wine_run=$1 bin=$2
export WINEPREFIX=$3
# The last run's prefix may still have its server kept up (see wine-run.sh).
if [[ -d $WINEPREFIX ]]; then "$(command -v wineserver || echo /usr/lib/wine/wineserver)" -k 2>/dev/null || true; fi
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
ready=$(mktemp)
sim_pid=
cleanup() {
  [[ -z $sim_pid ]] || kill "$sim_pid" 2>/dev/null || true
  [[ -z $sim_pid ]] || wait "$sim_pid" 2>/dev/null || true
  rm -f "$ready"
}
trap cleanup EXIT
timeout 300 "$wine_run" "$bin/analyser-sim.exe" --quiet >"$ready" 2>/dev/null &
sim_pid=$!
for _ in $(seq 240); do
  grep -q '^analyser-sim ready: ' "$ready" && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "the stand-in ended before it was ready" >&2; exit 1; }
  sleep 0.5
done
grep -q '^analyser-sim ready: ' "$ready" || { echo "the stand-in was not ready in time" >&2; exit 1; }
out=$(BRISEL_LIBRARY= timeout 120 "$wine_run" "$bin/brisel.exe" idn) || { echo "brisel idn failed or hung ($?)" >&2; exit 1; }
[[ $out == "Corva,KR40 Protocol Analyzer (analyser-sim),SIM-000001,2.0.0" ]] || { echo "unexpected: $out" >&2; exit 1; }
