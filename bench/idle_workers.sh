#!/usr/bin/env bash
# Daemon memory and threads with 256 idle workers from local descriptors.
# Prints the RSS the daemon adds per worker, its thread count before and after, and the ratio of
# the RSS per worker to 96 KiB (what a minimal per-worker supervise process costs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DROVIK_BUILD_DIR:-$root/build}
workers=256
per_plan=32

work=$(mktemp -d)
cleanup() {
  [ -n "${daemon:-}" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  [ -n "${dev:-}" ] && kill "$dev" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An idle worker that honours its drain file.
cat > "$work/w.worker.json" <<JSON
{"exec":"$build/tests/drovik-test-worker","taskTypes":["t"],"impleMethod":"m"}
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
rss() { awk '/VmRSS/ {print $2}' /proc/$daemon/status; }
threads() { awk '/Threads/ {print $2}' /proc/$daemon/status; }
rss0=$(rss); threads0=$(threads)

# Raise every plan to its maximum and wait until all workers run.
sed "s/\"target\":0/\"target\":$per_plan/g" "$work/plans.json" > "$work/plans.tmp" && mv "$work/plans.tmp" "$work/plans.json"
for _ in $(seq 300); do
  curl -s -X POST -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/reload" > /dev/null
  [ "$(count)" -ge $workers ] && break
  sleep 0.2
done
sleep 2
n=$(count); rss1=$(rss); threads1=$(threads)
python3 - "$n" "$rss0" "$rss1" "$threads0" "$threads1" <<'PY'
import sys
n, rss0, rss1, t0, t1 = map(int, sys.argv[1:])
per = (rss1 - rss0) / n if n else float("nan")
print(f"idle_workers: workers={n} rss_before={rss0}KiB rss_after={rss1}KiB threads_before={t0} threads_after={t1}")
print(f"idle_workers: rss_per_worker={per:.1f}KiB ratio_vs_96KiB={per/96:.3f} (target <= {64/96:.3f})")
PY
