#!/usr/bin/env python3
"""Builds ZIP archives for tests with Python's zipfile, then patches headers where a test needs a
damaged archive.

Usage: make_zip.py SPEC.json OUT.zip

SPEC is a JSON object:
  entries: list of {name, content (text, default ""), mode (Unix mode bits, e.g. 33261 for a
           0755 file), system (host code: 3 Unix, 0 MS-DOS; default 3), compress ("deflate" or
           "store"; default deflate), symlink (target: makes a Unix symbolic link),
           msdos_dir (true: MS-DOS directory attribute), times (content repeated this often)}
  repeat:  optional {count, prefix}: adds COUNT small files PREFIXi.txt
  crc:     optional list of entry names whose stored CRC is changed
  sizes:   optional {name: N}: the declared uncompressed size written for that entry
  raw_names: optional {name: bytes as text}: the stored name replaced by one of the same length
           (zipfile itself cuts names at a NUL byte)
  central_names: optional {name: text}: like raw_names, in the central directory only (the local
           header keeps the old name)
  comment: optional archive comment
"""
import json
import stat
import struct
import sys
import zipfile


def build(spec, out):
    with zipfile.ZipFile(out, "w") as z:
        z.comment = spec.get("comment", "").encode()
        for e in spec.get("entries", []):
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = e.get("system", 3)
            info.compress_type = zipfile.ZIP_STORED if e.get("compress") == "store" else zipfile.ZIP_DEFLATED
            content = e.get("content", "").encode() * e.get("times", 1)
            if "symlink" in e:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                content = e["symlink"].encode()
            elif e.get("msdos_dir"):
                info.external_attr = 0x10
            elif "mode" in e:
                info.external_attr = e["mode"] << 16
            elif info.create_system == 3:
                kind = stat.S_IFDIR if e["name"].endswith("/") else stat.S_IFREG
                info.external_attr = (kind | (0o755 if kind == stat.S_IFDIR else 0o644)) << 16
            z.writestr(info, content)
        rep = spec.get("repeat")
        if rep:
            for i in range(rep["count"]):
                z.writestr(f'{rep.get("prefix", "f")}{i}.txt', "x")


def patch(spec, out):
    crc = set(spec.get("crc", []))
    sizes = spec.get("sizes", {})
    raw = {k: v.encode() for k, v in spec.get("raw_names", {}).items()}
    central = {k: v.encode() for k, v in spec.get("central_names", {}).items()}
    if not crc and not sizes and not raw and not central:
        return
    data = bytearray(open(out, "rb").read())
    with zipfile.ZipFile(out) as z:
        infos = z.infolist()
    # Central directory: from the end-of-central-directory record.
    eocd = data.rfind(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", data, eocd + 16)[0]
    pos = cd_offset
    for info in infos:
        assert data[pos:pos + 4] == b"PK\x01\x02"
        nlen, xlen, clen = struct.unpack_from("<HHH", data, pos + 28)
        name = data[pos + 46:pos + 46 + nlen].decode()
        local = struct.unpack_from("<I", data, pos + 42)[0]
        if name in crc:
            for at in (pos + 16, local + 14):
                struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] ^ 0xFFFFFFFF)
        if name in sizes:
            for at in (pos + 24, local + 22):
                struct.pack_into("<I", data, at, sizes[name])
        if name in raw:
            assert len(raw[name]) == nlen
            data[pos + 46:pos + 46 + nlen] = raw[name]
            data[local + 30:local + 30 + nlen] = raw[name]
        if name in central:
            assert len(central[name]) == nlen
            data[pos + 46:pos + 46 + nlen] = central[name]
        pos += 46 + nlen + xlen + clen
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    spec = json.load(open(sys.argv[1]))
    build(spec, sys.argv[2])
    patch(spec, sys.argv[2])
