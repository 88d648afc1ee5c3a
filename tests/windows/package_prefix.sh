#!/usr/bin/env bash
# Makes the Wine prefix that the package and MCP tests share, so that their first program does
# not pay for making it inside its own time limit.
# Usage: package_prefix.sh PREFIX
set -euo pipefail
export WINEPREFIX=$1
exec "$(dirname "$0")/../../cmake/wine-run.sh" --prepare
