#!/usr/bin/env bash
# The output keeper's private memory: with no worker, and with 256 workers that print a line every
# 20 ms (some of it while their daemon is killed). Prints the keeper's anonymous memory
# (/proc/PID/smaps_rollup) against its budget of 1 MiB + 8 KiB per held pipe, as a ratio.
set -euo pipefail
workers=256
per_plan=32
source "$(dirname "$0")/lib.bash"
cleanup() {
  [ -n "${daemon:-}" ] && kill -KILL "$daemon" 2>/dev/null || true
  # The workers named by the journals; the keeper ends by itself once nothing is left to keep.
  for j in "$work"/.scene-runs/*.json; do
    [ -e "$j" ] || continue
    kill -KILL "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$j")" \
      2>/dev/null || true
  done
  [ -n "${dev:-}" ] && kill "$dev" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

write_plans --tick 20
start_devserver -plans "$work/plans.json"
start_daemon
keeper=$(pgrep -f "^drovik-output-keeper $work/.scene-runs\$" | head -1)
anon() { awk '/^Anonymous:/ {print $2}' /proc/$keeper/smaps_rollup; }
idle=$(anon)

raise_plans
sleep 3
n=$(count); busy=$(anon)
kill -KILL "$daemon"; wait "$daemon" 2>/dev/null || true; daemon=""
sleep 3  # the keeper alone, still copying every worker's output
alone=$(anon)
python3 - "$n" "$idle" "$busy" "$alone" <<'PY'
import sys
n, idle, busy, alone = map(int, sys.argv[1:])
budget0, budget = 1024, 1024 + 8 * n
print(f"keeper_memory: no pipe: {idle} KiB anonymous, budget {budget0} KiB, ratio {idle / budget0:.3f}")
print(f"keeper_memory: {n} pipes: {busy} KiB anonymous with the daemon, {alone} KiB without it; "
      f"budget {budget} KiB, ratio {max(busy, alone) / budget:.3f} (target <= 1)")
PY
