#!/bin/sh
# A sample worker: greets, works until the daemon asks it to drain, then finishes cleanly.
echo "sample worker $WORKER_NAME started for $VELKOR_APP_ID/$VELKOR_SCENE_ID with: $*"
n=0
while [ ! -e "$VELKOR_DRAIN_FILE" ]; do
  n=$((n + 1))
  [ $((n % 50)) -eq 0 ] && echo "still working ($n)"
  sleep 0.2
done
echo "drain requested, finishing"
