#!/usr/bin/env bash
# `GET /api/status` with 256 running workers against nginx serving a static file of the same size,
# both loaded by wrk with keep-alive (2 threads, 32 connections, 10 s). Prints the median of three
# rounds of requests/s and p99 latency for each, and the ratios (targets: requests/s >= 0.5x
# nginx's, p99 <= 2x nginx's).
set -euo pipefail
workers=256
per_plan=32
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-10}
source "$(dirname "$0")/lib.bash"
stop_all() {
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
  cleanup
}
trap stop_all EXIT

write_plans
start_devserver -plans "$work/plans.json"
start_daemon
raise_plans
sleep 1
echo "status_api: workers=$(count)"

# nginx serves the status document as it is now, from a file of the same size.
mkdir -p "$work/www" "$work/nginx"
curl -s -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/status" > "$work/www/status.json"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; }
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
nginx_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/status.json" > /dev/null && break; sleep 0.1; done

# Prints "requests/s p99-in-ms" of one wrk run against URL with the extra wrk arguments.
load() {
  local url=$1; shift
  wrk -t2 -c32 -d"${seconds}s" --latency "$@" "$url" | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
print(rps, p99)'
}
for ((i = 0; i < rounds; i++)); do
  echo "nginx $(load "http://127.0.0.1:$nginx_port/status.json")"
  echo "drovik $(load "http://127.0.0.1:$port/api/status" -H "x-cli-token: $(token)")"
done > "$work/rounds"
python3 - "$(stat -c %s "$work/www/status.json")" "$work/rounds" <<'PY'
import statistics, sys
size, path = int(sys.argv[1]), sys.argv[2]
runs = {"nginx": [], "drovik": []}
for line in open(path):
    who, rps, p99 = line.split()
    runs[who].append((float(rps), float(p99)))
def med(who, i): return statistics.median(r[i] for r in runs[who])
n_rps, n_p99, d_rps, d_p99 = med("nginx", 0), med("nginx", 1), med("drovik", 0), med("drovik", 1)
print(f"status_api: body={size} bytes rounds={len(runs['drovik'])}")
print(f"status_api: nginx {n_rps:.0f} req/s p99={n_p99:.2f}ms; drovik {d_rps:.0f} req/s p99={d_p99:.2f}ms")
print(f"status_api: ratio_rps_vs_nginx={d_rps/n_rps:.3f} (target >= 0.500) "
      f"ratio_p99_vs_nginx={d_p99/n_p99:.3f} (target <= 2.000)")
PY
