#!/usr/bin/env bash
# The .deb end to end: built by scripts/package, unpacked into a throw-away root with its
# maintainer scripts run there (DPKG_ROOT), the systemd unit verified, the daemon from that root
# running a packaged Node.js worker against the development server, then purged.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
cleanup() {
  [ -n "${daemon:-}" ] && kill -KILL "$daemon" 2>/dev/null || true
  [ -n "${dev:-}" ] && kill "$dev" 2>/dev/null || true
  pkill -KILL -f "drovik-test-entry-$$" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(DROVIK_BUILD_DIR="$build" "$src/scripts/package" --deb "$work/dist" | tail -1)
[ -f "$deb" ] || fail "no package built"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Contents, owners and modes.
listing=$(dpkg-deb -c "$deb")
for want in "-rwxr-xr-x root/root .* ./usr/bin/drovik$" \
            "-rwxr-xr-x root/root .* ./usr/bin/drovik-output-keeper$" \
            "-rw------- root/root .* ./etc/drovik/drovik.env$" \
            "-rw-r--r-- root/root .* ./lib/systemd/system/drovik.service$" \
            "-rw-r--r-- root/root .* ./usr/share/drovik/package-host.mjs$" \
            "-rw-r--r-- root/root .* ./usr/share/man/man1/drovik.1.gz$" \
            "drwx------ root/root .* ./var/lib/drovik/$" \
            "./var/lib/drovik/package-host.mjs -> ../../../usr/share/drovik/package-host.mjs$"; do
  grep -Eq -- "$want" <<<"$listing" || fail "missing in the package: $want"
done
dpkg-deb -f "$deb" Depends | grep -q "libcurl" || fail "Depends lacks libcurl"
dpkg-deb -f "$deb" Depends | grep -q "zlib1g" || fail "Depends lacks zlib1g"
dpkg-deb -f "$deb" Recommends | grep -q "nodejs (>= 22)" || fail "Recommends lacks Node.js 22"
dpkg-deb -I "$deb" conffiles | grep -qx "/etc/drovik/drovik.env" || fail "settings not a conffile"

# Installed into a throw-away root.
root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
DPKG_ROOT="$root" "$work/control/postinst" configure ""
[ "$(stat -c %a "$root/var/lib/drovik")" = 700 ] || fail "working directory is not 0700"
[ "$(stat -c %a "$root/etc/drovik/drovik.env")" = 600 ] || fail "settings are not 0600"

# The unit, as systemd reads it (the executables at their place in the throw-away root).
sed "s|/usr/bin/drovik|$root/usr/bin/drovik|g" "$root/lib/systemd/system/drovik.service" \
  > "$work/drovik.service"
systemd-analyze verify --man=no "$work/drovik.service" 2> "$work/verify.err" ||
  { cat "$work/verify.err" >&2; fail "systemd-analyze verify"; }
grep -q "^KillMode=process$" "$work/drovik.service" || fail "the unit would kill workers"

# A packaged worker runs from the installed files.
mkdir -p "$work/src" "$work/packages"
cat > "$work/src/worker.json" <<'JSON'
{"packageId":"hello","version":"1.0.0","platform":"any","entry":"main.cjs","runtime":"node","mode":"ndjson"}
JSON
cat > "$work/src/main.cjs" <<'JS'
console.log('hello from the package');
process.stdin.on('data', (d) => { if (String(d).includes('drain')) process.exit(0); });
JS
(cd "$work/src" && zip -qX "$work/packages/hello.zip" worker.json main.cjs)
cat > "$work/plans.json" <<'JSON'
[{"appId":"app","sceneId":"s","taskType":"t","impleMethod":"m","programKey":"","minInstances":0,
  "maxInstances":1,"target":1,"release":{"packageId":"hello","version":"1.0.0","platform":"any",
  "file":"hello.zip","manifest":{"entry":"main.cjs","runtime":"node","mode":"ndjson"}}}]
JSON
"$build/drovik-devserver" -addr 127.0.0.1:0 -plans "$work/plans.json" -packages "$work/packages" \
  > "$work/dev.out" 2>&1 &
dev=$!
for _ in $(seq 50); do grep -q listening "$work/dev.out" && break; sleep 0.1; done
url=$(sed -n 's/devserver listening on //p' "$work/dev.out")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
dir="$root/var/lib/drovik"
VELKOR_MGR_URL=$url VELKOR_MGR_TOKEN=dev-token \
  "$root/usr/bin/drovik" daemon -dir "$dir" -addr "127.0.0.1:$port" > "$work/daemon.out" 2>&1 &
daemon=$!
running=""
for _ in $(seq 150); do
  status=$("$root/usr/bin/drovik" status -dir "$dir" -addr "127.0.0.1:$port" 2>/dev/null || true)
  if python3 -c 'import json,sys; w=json.loads(sys.argv[1])["workers"]; sys.exit(0 if w and w[0]["running"] else 1)' "$status" 2>/dev/null; then
    running=yes
    break
  fi
  sleep 0.2
done
[ -n "$running" ] || { cat "$work/daemon.out" >&2; fail "no packaged worker ran: $status"; }
for _ in $(seq 50); do grep -qs "hello from the package" "$dir"/logs/*.log && break; sleep 0.1; done
grep -qs "hello from the package" "$dir"/logs/*.log || fail "the worker's output is not in its log"

# Stopped, removed and purged.
kill -TERM "$daemon"
wait "$daemon" || fail "the daemon did not stop cleanly"
daemon=""
DPKG_ROOT="$root" "$work/control/prerm" remove
DPKG_ROOT="$root" "$work/control/postrm" purge
[ ! -e "$root/var/lib/drovik" ] || fail "purge left the working directory"
echo "1 passed, 0 failed"
