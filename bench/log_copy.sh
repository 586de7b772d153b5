#!/usr/bin/env bash
# CPU to copy 1 GiB of one worker's output into its rotating log: the daemon and the output keeper
# together (read from the kernel's per-thread run times), against `cat` copying the same output
# from a pipe into a file. Prints every round and the medians of five and their ratio (target: at most
# 0.9). cat's CPU varies widely from run to run (0.5 to 1.4 s seen); ours much less.
set -euo pipefail
workers=1
per_plan=1
rounds=${ROUNDS:-5}
bytes=${BYTES:-1073741824}
source "$(dirname "$0")/lib.bash"
trap cleanup EXIT

# CPU seconds of `cat` copying the worker's output from a pipe into a file.
reference() {
  python3 - "$build/tests/drovik-test-worker" "$bytes" "$work/cat.out" <<'PY'
import os, subprocess, sys
worker, n, out = sys.argv[1], sys.argv[2], sys.argv[3]
with open(out, "wb") as f:
    w = subprocess.Popen([worker, "--output", n, "--ignore-drain", "--exit-after", "0"],
                         stdout=subprocess.PIPE)
    c = subprocess.Popen(["cat"], stdin=w.stdout, stdout=f)
    w.stdout.close()
    _, _, ru = os.wait4(c.pid, 0)
    w.wait()
print(ru.ru_utime + ru.ru_stime)
PY
  rm -f "$work/cat.out"
}

cpu_ns() {
  local total=0
  for pid in "$@"; do
    total=$((total + $(cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s + 0}')))
  done
  echo $total
}

# CPU seconds of the daemon and the keeper while one worker's output is copied.
ours() {
  write_plans --output "$bytes" --ignore-drain --exit-after 0
  start_devserver -plans "$work/plans.json"
  start_daemon
  local keeper
  keeper=$(pgrep -f "^drovik-output-keeper $work/.scene-runs\$" | head -1)
  local before after
  before=$(cpu_ns "$daemon" "$keeper")
  sed "s/\"target\":0/\"target\":1/" "$work/plans.json" > "$work/plans.tmp"
  mv "$work/plans.tmp" "$work/plans.json"
  curl -s -X POST -H "x-cli-token: $(token)" "http://127.0.0.1:$port/api/reload" > /dev/null
  for _ in $(seq 600); do grep -q "已退出" "$work/daemon.err" 2>/dev/null && break; sleep 0.1; done
  after=$(cpu_ns "$daemon" "$keeper")
  python3 -c "print(($after - $before) / 1e9)"
  kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  kill "$dev" 2>/dev/null && wait "$dev" 2>/dev/null || true
  daemon="" dev=""
  rm -rf "$work"/logs "$work"/.scene-runs "$work"/daemon.err "$work"/.cli-token
}

# Rounds alternate between the two, each after the dirty pages of the last have been written, so
# that both meet the page cache in the same state.
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
: > "$work/rounds"
for ((i = 0; i < rounds; i++)); do
  sync
  echo "ref $(reference)" >> "$work/rounds"
  sync
  echo "our $(ours)" >> "$work/rounds"
done
ref=$(awk '$1 == "ref" {print $2}' "$work/rounds" | median)
our=$(awk '$1 == "our" {print $2}' "$work/rounds" | median)
cat "$work/rounds" | tr '\n' ' ' | sed 's/^/log_copy: rounds (CPU seconds): /; s/ $/\n/'
python3 - "$bytes" "$ref" "$our" <<'PY'
import sys
n, ref, our = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"log_copy: {n} bytes; cat {ref:.3f} s CPU, drovik (daemon + keeper) {our:.3f} s CPU")
print(f"log_copy: ratio_vs_cat={our/ref:.3f} (target <= 0.900)")
PY
