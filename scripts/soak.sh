#!/usr/bin/env bash
# Soak run (not in CI): drives brisel-mcp and brisel in a loop against analyser-sim with faults
# switched on, then reports requests served, errors by kind, and the memory and open file
# descriptors of brisel-mcp and analyser-sim at start and end.
# Usage: scripts/soak.sh [--minutes N] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=10
build="$root/build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for program in brisel brisel-mcp analyser-sim; do
  [[ -x "$build/bin/$program" ]] || { echo "soak.sh: $build/bin/$program is missing; build first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brisel-soak-XXXXXX")
sim_pid=""
cleanup() {
  for pid in $sim_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export TMPDIR="$work"
export BRISEL_LIBRARY="$build/lib/libBrisel64.so"
"$build/bin/analyser-sim" --generate-capture "$work/soak.json" --rows 3000 >/dev/null

# The application serves one client at a time, so the MCP server and the CLI each get a
# stand-in of their own (application types kr and dmx). Faults on: garbage before every
# answer, byte-counted text, a slow status command, busy answers for the first identity
# requests, and a close that is never answered.
faults=(--fault-garbage 11 --fault-byte-counted --fault-delay '*STB?=3' --fault-busy '*IDN?=40'
        --fault-never-answer '*FILE:CLOSE')
sim_pids=()
for app_type in kr dmx; do
  "$build/bin/analyser-sim" --quiet --app-type "$app_type" --open "$work/soak.json" --max-pages 3 \
    --export-rate 4000000 "${faults[@]}" >"$work/sim-$app_type.out" 2>"$work/sim-$app_type.err" &
  sim_pids+=($!)
  sim_pid="${sim_pids[*]}"
  for _ in $(seq 1 300); do grep -q 'analyser-sim ready' "$work/sim-$app_type.out" 2>/dev/null && break; sleep 0.1; done
  grep -q 'analyser-sim ready' "$work/sim-$app_type.out" || {
    echo "soak.sh: analyser-sim ($app_type) did not start" >&2; cat "$work/sim-$app_type.err" >&2; exit 1; }
done
sim_pid="${sim_pids[*]}"

python3 - "$build" "$work" "$minutes" "${sim_pids[0]}" "${sim_pids[1]}" <<'PY'
import collections, json, os, select, subprocess, sys, time

build, work, minutes = sys.argv[1], sys.argv[2], float(sys.argv[3])
mcp_sim_pid, cli_sim_pid = int(sys.argv[4]), int(sys.argv[5])
capture = os.path.join(work, "soak.json")

def usage(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))

mcp = subprocess.Popen([f"{build}/bin/brisel-mcp", "--timeout", "2"], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=open(os.path.join(work, "mcp.err"), "wb"))
pending = b""

def send(message):
    mcp.stdin.write((json.dumps(message) + "\n").encode())
    mcp.stdin.flush()

def read_answer(timeout=120):
    global pending
    deadline = time.monotonic() + timeout
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([mcp.stdout], [], [], left)[0]:
            raise SystemExit("soak: brisel-mcp stopped answering")
        chunk = os.read(mcp.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit("soak: brisel-mcp closed its output")
        pending += chunk
    line, pending = pending.split(b"\n", 1)
    return json.loads(line)

served = collections.Counter()
errors = collections.Counter()
first_seen = {}  # the whole report of the first error of each kind, for diagnosis
next_id = 0

def call(name, arguments=None):
    global next_id
    next_id += 1
    send({"jsonrpc": "2.0", "id": next_id, "method": "tools/call",
          "params": {"name": name, "arguments": arguments or {}}})
    return next_id

def collect(ids):
    owed = set(ids)
    while owed:
        answer = read_answer()
        if answer.get("id") not in owed:
            raise SystemExit(f"soak: unexpected or duplicated answer {str(answer)[:200]}")
        owed.discard(answer["id"])
        served["mcp"] += 1
        if "error" in answer:
            kind = (answer["error"].get("data") or {}).get("kind", f"code {answer['error'].get('code')}")
            errors[f"mcp {kind}"] += 1

send({"jsonrpc": "2.0", "id": "init", "method": "initialize",
      "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "soak", "version": "1"}}})
assert "result" in read_answer()
send({"jsonrpc": "2.0", "method": "notifications/initialized"})

def mcp_round(i):
    ids = [call("capture_status"), call("list_devices"),
           call("query_transactions", {"source": "la", "limit": 20, "offset": i % 2000}),
           call("query_transactions", {"source": "la", "filters": [{"contains": "read"}], "limit": 5})]
    for _ in range(6):
        ids.append(call("capture_status"))
    send({"jsonrpc": "2.0", "id": f"ping{i}", "method": "ping"})
    ids.append(f"ping{i}")
    if i % 25 == 0:
        ids.append(call("open_capture", {"path": capture}))   # fills the pages up to the limit
        ids.append(call("close_capture", {"scope": "current"}))  # never answered: a timeout
    collect(ids)

def cli_round(i):
    for args in (["idn"], ["capture-status"], ["transactions", "--source", "la", "--limit", "3",
                                                "--filter", "write"]):
        r = subprocess.run([f"{build}/bin/brisel", "--app-type", "dmx", "--timeout", "5", *args], capture_output=True, text=True)
        served["cli"] += 1
        if r.returncode != 0:
            kind = "cli " + (r.stderr.splitlines() or ["(no message)"])[0]
            errors[kind] += 1
            first_seen.setdefault(kind, f"brisel {' '.join(args)} (round {i}, {time.strftime('%H:%M:%S')}):\n{r.stderr}")

# Warm up before the first reading, so lazily built state is not counted as growth.
for i in range(3):
    mcp_round(i)
    cli_round(i)
def readings():
    return {"brisel-mcp": usage(mcp.pid), "analyser-sim (mcp)": usage(mcp_sim_pid),
            "analyser-sim (cli)": usage(cli_sim_pid)}
start = readings()
began = time.monotonic()
# brisel-mcp's memory once a minute: growth that levels off is the allocator settling, growth
# that keeps pace with the requests is a leak.
samples = [(0, start["brisel-mcp"][0])]
i = 3
while time.monotonic() - began < minutes * 60:
    mcp_round(i)
    cli_round(i)
    i += 1
    minute = int((time.monotonic() - began) // 60)
    if minute > samples[-1][0]:
        samples.append((minute, usage(mcp.pid)[0]))
end = readings()
elapsed = time.monotonic() - began

mcp.stdin.close()
status = mcp.wait(timeout=120)
leftovers = [n for n in os.listdir(work) if n.startswith("brisel-page-")]

print(f"soak: {elapsed / 60:.1f} minutes, {i} rounds")
print(f"requests served: mcp {served['mcp']}, cli {served['cli']}")
print("errors by kind:")
for kind, count in sorted(errors.items()):
    print(f"  {count:8d}  {kind}")
for kind, report in sorted(first_seen.items()):
    print(f"first {kind!r} in full: {report.rstrip()}")
print("brisel-mcp RSS by minute (kB): " + " ".join(f"{m}:{kb}" for m, kb in samples))
for name in start:
    (rss0, fd0), (rss1, fd1) = start[name], end[name]
    print(f"{name}: RSS {rss0} kB -> {rss1} kB, open descriptors {fd0} -> {fd1}")
print(f"brisel-mcp exit status {status}; temporary export files left: {len(leftovers)}")
sys.exit(0 if status == 0 and not leftovers else 1)
PY
