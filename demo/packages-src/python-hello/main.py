"""A packaged Python worker: works until the host passes on the drain request."""
import json
import sys

name = sys.argv[sys.argv.index("--name") + 1]
print(f"python worker {name} started", flush=True)
for line in sys.stdin:
    if json.loads(line).get("type") == "drain":
        print(f"python worker {name} drained, finishing", flush=True)
        break
