#!/usr/bin/env bash
# Daemon memory and threads with 256 idle workers from local descriptors.
# Prints the RSS the daemon adds per worker, its thread count before and after, and the ratio of
# the RSS per worker to 96 KiB (what a minimal per-worker supervise process costs).
set -euo pipefail
workers=256
per_plan=32
source "$(dirname "$0")/lib.bash"
trap cleanup EXIT

write_plans  # idle workers that honour their drain file
start_devserver -plans "$work/plans.json"
start_daemon
rss() { awk '/VmRSS/ {print $2}' /proc/$daemon/status; }
threads() { awk '/Threads/ {print $2}' /proc/$daemon/status; }
rss0=$(rss); threads0=$(threads)

raise_plans
sleep 2
n=$(count); rss1=$(rss); threads1=$(threads)
python3 - "$n" "$rss0" "$rss1" "$threads0" "$threads1" <<'PY'
import sys
n, rss0, rss1, t0, t1 = map(int, sys.argv[1:])
per = (rss1 - rss0) / n if n else float("nan")
print(f"idle_workers: workers={n} rss_before={rss0}KiB rss_after={rss1}KiB threads_before={t0} threads_after={t1}")
print(f"idle_workers: rss_per_worker={per:.1f}KiB ratio_vs_96KiB={per/96:.3f} (target <= {64/96:.3f})")
PY
