#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, start analyser-sim with a
# sample capture and drive it with brisel and brisel-mcp.
# Usage: scripts/demo.sh [--no-build]   (--no-build: use the programs already in $BUILD_DIR)
# It installs and builds only the deliverables, in a tree of its own (build-demo unless
# BUILD_DIR says otherwise) and without debug information, so the first output waits neither
# for tests and benchmarks nor for the debugger's tables.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_dir=${BUILD_DIR:-build-demo}

if [[ ${1:-} != --no-build ]]; then
  scripts/install-deps.sh --build-only
  # scripts/test.sh builds these options with warnings as errors: change both together.
  scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBRISEL_BUILD_TESTS=OFF -DBRISEL_BUILD_BENCH=OFF
fi

export PATH="$root/$build_dir/bin:$PATH"
samples=$root/sim/samples

# A private TMPDIR: Qt keeps the stand-in's socket and shared-memory key files there, so the
# demo neither sees nor disturbs another application or test on this machine.
demo_tmp=$(mktemp -d "${TMPDIR:-/tmp}/brisel-demo.XXXXXX")
export TMPDIR=$demo_tmp
sim_pid=
stop_sim() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap 'stop_sim; rm -rf "$demo_tmp"' EXIT

# Echoes a command, then runs it.
step() {
  printf '\n$ %s\n' "$*"
  "$@"
}

printf '\n# Starting analyser-sim, the stand-in for the application, with an exerciser capture\n'
analyser-sim --quiet --open "$samples/exerciser-link.capture.json" >"$demo_tmp/sim.out" 2>"$demo_tmp/sim.log" &
sim_pid=$!
for _ in $(seq 300); do
  grep -q '^analyser-sim ready: ' "$demo_tmp/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$demo_tmp/sim.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^analyser-sim ready: ' "$demo_tmp/sim.out" || { echo "analyser-sim did not start" >&2; exit 1; }
cat "$demo_tmp/sim.out"

printf '\n# Who is there, and open a logic-analyser capture beside the exerciser page\n'
step brisel --version
step brisel idn
step brisel open "$samples/i2c-sensor-bus.capture.json"

printf '\n# Read the decoded transactions of the saved capture: a page, then a filtered page\n'
step brisel transactions --limit 5
step brisel transactions --filter Address=0x48 --filter R/W=read --limit 3
step brisel transactions --source exerciser --limit 3

printf '\n# Export the whole report: --wait returns once the file holds all of it\n'
step brisel export-report "$demo_tmp/i2c-report.csv" --wait
step head -n 3 "$demo_tmp/i2c-report.csv"

printf '\n# A capture of its own: start, wait a second (still busy), stop, look, wait until it settles\n'
step brisel start-capture
step brisel wait-capture --timeout 1
step brisel stop-capture
step brisel capture-status
step brisel wait-capture

printf '\n# A picture of the waveform\n'
step brisel export-image "$demo_tmp/waveform.png"
step ls -l "$demo_tmp/waveform.png"

printf '\n# The same instrument through brisel-mcp: initialize, list the tools, call capture_status\n'
requests='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1.0"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"capture_status","arguments":{}}}'
printf '\n$ brisel-mcp <<requests\n%s\nrequests\n' "$requests"
answers=$({ printf '%s\n' "$requests"; sleep 2; } | brisel-mcp)  # input open until the answers are out
if command -v jq >/dev/null 2>&1; then
  printf '\n# The tools it offers (answer 2, .result.tools[].name)\n'
  jq -r 'select(.id == 2) | .result.tools[].name' <<<"$answers"
  printf '\n# What capture_status found (answer 3, .result.structuredContent)\n'
  jq 'select(.id == 3) | .result.structuredContent' <<<"$answers"
else
  printf '%s\n' "$answers"
fi

printf '\n# Stopping analyser-sim (process %s)\n' "$sim_pid"
stop_sim
