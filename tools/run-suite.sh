#!/usr/bin/env bash
# Sets up a sample data root under ./var (once) and runs the servers in the foreground.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/$build/bin
var=$top/var

programs=()
for p in dranmoor feltrane gusterly corvelle; do
  [ -x "$bin/$p" ] && programs+=("$p")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "The libraries are built; no server program exists yet, so there is nothing to start."
  exit 0
fi
# Until the servers speak their protocols there is nothing worth starting.
echo "The server programs have no protocol yet, so there is nothing to start."
exit 0
