#!/usr/bin/env python3
"""Writes a benchmark package: about 2,900 deflated files, the archive just under 128 MiB."""
import base64
import json
import os
import sys
import zipfile

out = sys.argv[1]
rnd = os.urandom
manifest = {"packageId": "bench", "version": "1.0.0", "platform": "any",
            "entry": "main.js", "runtime": "node", "mode": "ndjson"}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.writestr("worker.json", json.dumps(manifest))
    z.writestr("main.js", "console.log('bench');\n")
    # Base64 text of random bytes compresses to about three quarters: realistic for code and data.
    for i in range(2900):
        size = 24576 + (i * 7919) % 65536
        z.writestr(f"lib/d{i % 40}/f{i}.dat", base64.b64encode(rnd(size * 3 // 4)))
size = os.path.getsize(out)
assert size <= 134217728, size
print(size)
