#!/usr/bin/env bash
# Package install time against the reference pipeline on the same ~128 MiB archive, served on
# loopback by the development server: `curl -o` + `sha256sum` + `unzip` into a fresh directory.
# Prints both medians of three runs and the ratio (target: at most 0.35).
set -euo pipefail
source "$(dirname "$0")/lib.bash"
cleanup() {
  [ -n "${dev:-}" ] && kill "$dev" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/packages"
size=$(python3 "$root/bench/make_package.py" "$work/packages/bench.zip")
sha=$(sha256sum "$work/packages/bench.zip" | cut -d' ' -f1)
start_devserver -packages "$work/packages"

median() { sort -n | sed -n 2p; }
reference() {
  local d="$work/ref-$1"
  mkdir -p "$d"
  local start end
  start=$(date +%s.%N)
  curl -s -H "x-admin-token: dev-token" -o "$d/bench.zip" "$url/api/packages/bench.zip"
  sha256sum "$d/bench.zip" > /dev/null
  unzip -q "$d/bench.zip" -d "$d/files"
  end=$(date +%s.%N)
  python3 -c "print($end - $start)"
  rm -rf "$d"
}
ours() {
  local d="$work/ours-$1"
  mkdir -p "$d"
  "$build/drovik-bench-install" "$url" dev-token "$d" bench.zip "$sha" "$size"
  rm -rf "$d"
}
sync
ref=$(for i in 1 2 3; do reference "$i"; done | median)
our=$(for i in 1 2 3; do ours "$i"; done | median)
python3 - "$size" "$ref" "$our" <<'PY'
import sys
size, ref, our = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"install: archive={size} bytes reference={ref:.3f}s drovik={our:.3f}s")
print(f"install: ratio_vs_reference={our/ref:.3f} (target <= 0.350)")
PY
