# Sourced by the benchmarks: a scratch directory, the development management server, and a daemon
# running descriptor workers in scene plans that can be raised to their maximum.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DROVIK_BUILD_DIR:-$root/build}
work=$(mktemp -d)

# Stops the daemon (its workers drain) and the development server, and removes $work; benchmarks
# set it as their EXIT trap.
cleanup() {
  [ -n "${daemon:-}" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  [ -n "${dev:-}" ] && kill "$dev" 2>/dev/null || true
  rm -rf "$work"
}

# Starts the development server with ARGS; sets $dev (its pid) and $url.
start_devserver() {
  "$build/drovik-devserver" -addr 127.0.0.1:0 "$@" > "$work/dev.out" 2>/dev/null &
  dev=$!
  for _ in $(seq 50); do grep -q listening "$work/dev.out" 2>/dev/null && break; sleep 0.1; done
  url=$(sed -n 's/devserver listening on //p' "$work/dev.out")
}

# Writes the descriptor "w" running the test worker with ARGS, and $work/plans.json with
# $workers workers in plans of $per_plan, all at target 0.
write_plans() {
  local args=""
  for a in "$@"; do args+="${args:+,}\"$a\""; done
  echo "{\"exec\":\"$build/tests/drovik-test-worker\",\"args\":[$args],\"taskTypes\":[\"t\"],\"impleMethod\":\"m\"}" \
    > "$work/w.worker.json"
  local plans="["
  for ((s = 0; s < workers / per_plan; s++)); do
    [ $s -gt 0 ] && plans+=","
    plans+="{\"appId\":\"bench\",\"sceneId\":\"s$s\",\"taskType\":\"t\",\"impleMethod\":\"m\",\"programKey\":\"w\",\"minInstances\":0,\"maxInstances\":$per_plan,\"target\":0}"
  done
  echo "$plans]" > "$work/plans.json"
}

# Starts the daemon on $work against the development server; sets $daemon and $port and waits for
# its token.
start_daemon() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  VELKOR_MGR_URL=$url VELKOR_MGR_TOKEN=dev-token WORKER_LEGACY_DESCRIPTORS=1 \
    "$build/drovik" daemon -dir "$work" -addr "127.0.0.1:$port" > /dev/null 2> "$work/daemon.err" &
  daemon=$!
  for _ in $(seq 100); do [ -n "$(token)" ] && break; sleep 0.1; done
  sleep 1
}

token() { cat "$work/.cli-token" 2>/dev/null; }
count() {
  curl -s -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/status" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["workers"]))' 2>/dev/null || echo 0
}

# Raises every plan to its maximum and waits until all $workers workers run.
raise_plans() {
  sed "s/\"target\":0/\"target\":$per_plan/g" "$work/plans.json" > "$work/plans.tmp"
  mv "$work/plans.tmp" "$work/plans.json"
  for _ in $(seq 300); do
    curl -s -X POST -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/reload" > /dev/null
    [ "$(count)" -ge "$workers" ] && break
    sleep 0.2
  done
}
