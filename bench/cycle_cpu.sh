#!/usr/bin/env bash
# Daemon CPU per sync cycle (heartbeat, reconciliation, status), read from the kernel's per-thread
# run times, in four set-ups: idle with the heartbeat over HTTP and over HTTPS (no workers), and
# 32 running workers with one plan, and with 1,000 more valid plans that cannot run (their
# program is missing, or their release needs a runtime the device lacks). Cycles are triggered through POST /api/reload, 4 a second; the CPU of as
# many requests that only reach the API's 404 is measured alike and subtracted. Prints the median
# of three rounds of 40 cycles (targets: idle <= 0.5 ms, 1,000 plans <= 3 ms).
set -euo pipefail
workers=32
per_plan=32
rounds=${ROUNDS:-3}
cycles=${CYCLES:-40}
source "$(dirname "$0")/lib.bash"
trap cleanup EXIT

# CPU nanoseconds of every thread of the daemon so far.
cpu_ns() { cat /proc/$daemon/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s}'; }
api() { curl -s -o /dev/null -X "$1" -H "x-cli-token: $(token)" "http://127.0.0.1:$port$2"; }
# CPU nanoseconds of $cycles requests to PATH with METHOD, 0.25 s apart.
measure() {
  local before after
  before=$(cpu_ns)
  for ((i = 0; i < cycles; i++)); do api "$1" "$2"; sleep 0.25; done
  after=$(cpu_ns)
  echo $((after - before))
}
# Prints "cycle-ms" for one round: reload-driven cycles minus as many 404 requests.
round() {
  local cycle_ns api_ns
  cycle_ns=$(measure POST /api/reload)
  api_ns=$(measure GET /api/nothing)
  python3 -c "print(max(0, $cycle_ns - $api_ns) / $cycles / 1e6)"
}
stop() {
  kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  kill "$dev" 2>/dev/null && wait "$dev" 2>/dev/null || true
  daemon="" dev=""
  rm -rf "$work"/.scene-runs "$work"/logs "$work"/.cli-token
}
# Runs $rounds rounds against the daemon as set up, printing "NAME median".
run() {
  local name=$1
  for ((r = 0; r < rounds; r++)); do round; done | sort -n | awk -v n="$name" '
    {v[NR] = $1} END {printf "%s %.3f\n", n, v[int((NR + 1) / 2)]}'
}

results=$work/results
: > "$results"
# Idle over HTTP and over HTTPS: no plans, no workers.
echo '[]' > "$work/plans.json"
start_devserver -plans "$work/plans.json"
start_daemon
run idle_http >> "$results"
stop
start_devserver -plans "$work/plans.json" -tls-cert "$work/cert.pem" -tls-key "$work/key.pem"
SSL_CERT_FILE=$work/cert.pem start_daemon
run idle_https >> "$results"
stop

# 32 running workers in one plan, then the same with 1,000 plans whose program is missing.
write_plans
start_devserver -plans "$work/plans.json"
start_daemon
raise_plans
run plans_1 >> "$results"
python3 - "$work/plans.json" <<'PY'
import json, sys
path = sys.argv[1]
plans = json.load(open(path))
for i in range(1000):
    plans.append({"appId": "bench", "sceneId": f"missing{i}", "taskType": "t", "impleMethod": "m",
                  "programKey": "missing", "minInstances": 0, "maxInstances": 1, "target": 1})
json.dump(plans, open(path + ".tmp", "w"))
PY
mv "$work/plans.json.tmp" "$work/plans.json"
api POST /api/reload
sleep 1
run plans_1001 >> "$results"
# The same with 1,000 plans of releases this device cannot run (a runtime it lacks).
python3 - "$work/plans.json" <<'PY'
import json, sys
path = sys.argv[1]
plans = [p for p in json.load(open(path)) if p["programKey"] != "missing"]
for i in range(1000):
    plans.append({"appId": "bench", "sceneId": f"release{i}", "taskType": "t", "impleMethod": "m",
                  "minInstances": 0, "maxInstances": 1, "target": 1,
                  "release": {"packageId": f"p{i}", "version": "1.0.0", "platform": "any",
                              "sha256": "ab" * 32, "size": 1000, "downloadPath": f"/p{i}.zip",
                              "manifest": {"entry": "main.js", "runtime": "absent", "mode": "ndjson"}}})
json.dump(plans, open(path + ".tmp", "w"))
PY
mv "$work/plans.json.tmp" "$work/plans.json"
api POST /api/reload
sleep 1
run releases_1001 >> "$results"

python3 - "$results" <<'PY'
import sys
r = dict((k, float(v)) for k, v in (line.split() for line in open(sys.argv[1])))
print(f"cycle_cpu: idle http {r['idle_http']:.3f} ms/cycle (target <= 0.500, ratio {r['idle_http']/0.5:.2f}x of target)")
print(f"cycle_cpu: idle https {r['idle_https']:.3f} ms/cycle (ratio to http {r['idle_https']/max(r['idle_http'],1e-9):.2f}x)")
print(f"cycle_cpu: 32 workers, 1 plan {r['plans_1']:.3f} ms/cycle; with 1,000 more plans {r['plans_1001']:.3f} ms/cycle "
      f"(target <= 3.000; {r['plans_1001']/max(r['plans_1'],1e-9):.1f}x the one-plan cycle)")
print(f"cycle_cpu: 32 workers with 1,000 more plans of releases it cannot run {r['releases_1001']:.3f} ms/cycle "
      f"(target <= 3.000)")
PY
