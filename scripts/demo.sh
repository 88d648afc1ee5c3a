#!/usr/bin/env bash
# The main job on a fresh machine: install, build, start analyser-sim with a sample capture
# and drive it with brisel and brisel-mcp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh build
for p in analyser-sim brisel brisel-mcp; do
  [[ -x build/bin/$p ]] || echo "$p: not built yet"
done
