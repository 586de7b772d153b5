#!/usr/bin/env bash
# The output keeper's private memory: with no worker, and with 256 workers that print a line every
# 20 ms (some of it while their daemon is killed). Prints the keeper's anonymous memory
# (/proc/PID/smaps_rollup) against its budget of 1 MiB + 8 KiB per held pipe, as a ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DROVIK_BUILD_DIR:-$root/build}
workers=256
per_plan=32

work=$(mktemp -d)
cleanup() {
  [ -n "${daemon:-}" ] && kill -KILL "$daemon" 2>/dev/null || true
  # The workers named by the journals, then the keeper once nothing is left to keep.
  for j in "$work"/.scene-runs/*.json; do
    [ -e "$j" ] && kill -KILL "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$j")" 2>/dev/null || true
  done
  [ -n "${dev:-}" ] && kill "$dev" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/w.worker.json" <<JSON
{"exec":"$build/tests/drovik-test-worker","args":["--tick","20"],"taskTypes":["t"],"impleMethod":"m"}
JSON
plans="["
for ((s = 0; s < workers / per_plan; s++)); do
  [ $s -gt 0 ] && plans+=","
  plans+="{\"appId\":\"bench\",\"sceneId\":\"s$s\",\"taskType\":\"t\",\"impleMethod\":\"m\",\"programKey\":\"w\",\"minInstances\":0,\"maxInstances\":$per_plan,\"target\":0}"
done
plans+="]"
echo "$plans" > "$work/plans.json"

"$build/drovik-devserver" -addr 127.0.0.1:0 -plans "$work/plans.json" > "$work/dev.out" 2>/dev/null &
dev=$!
for _ in $(seq 50); do grep -q listening "$work/dev.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/devserver listening on //p' "$work/dev.out")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

VELKOR_MGR_URL=$url VELKOR_MGR_TOKEN=dev-token WORKER_LEGACY_DESCRIPTORS=1 \
  "$build/drovik" daemon -dir "$work" -addr "127.0.0.1:$port" > /dev/null 2> "$work/daemon.err" &
daemon=$!
token() { cat "$work/.cli-token" 2>/dev/null; }
count() { curl -s -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/status" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["workers"]))' 2>/dev/null || echo 0; }
for _ in $(seq 100); do [ -n "$(token)" ] && break; sleep 0.1; done
sleep 1
keeper=$(pgrep -f "^drovik-output-keeper $work/.scene-runs\$" | head -1)
anon() { awk '/^Anonymous:/ {print $2}' /proc/$keeper/smaps_rollup; }
idle=$(anon)

sed "s/\"target\":0/\"target\":$per_plan/g" "$work/plans.json" > "$work/plans.tmp" && mv "$work/plans.tmp" "$work/plans.json"
for _ in $(seq 300); do
  curl -s -X POST -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/reload" > /dev/null
  [ "$(count)" -ge $workers ] && break
  sleep 0.2
done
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
