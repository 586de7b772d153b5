#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sup/records.h"

namespace drovik::sup {

inline constexpr size_t kMaxZipEntries = 10000;
inline constexpr uint64_t kMaxUnpackedSize = 536870912;  // 512 MiB
inline constexpr int64_t kMaxManifestSize = 262144;
// Entry names (without a trailing "/") longer than this, or with more elements, are refused as
// unsafe: deeper trees than any real package has only cost time and memory.
inline constexpr size_t kMaxEntryNameBytes = 1024;
inline constexpr size_t kMaxEntryDepth = 64;

// Extracts the ZIP archive at `archive` (of `size` bytes) into the existing directory `dest`:
// at most 10000 entries, names that pass safeName (and the length and depth limits above), no two
// names (or parent names) differing only in letter case, directories and regular files only,
// declared sizes adding up to at most 512 MiB, each file exactly its declared size, and the
// manifest's entry file present at the end. Files get 0755 when their entry carries an execute bit
// (or is the entry of a "native" release), else 0644; directories 0755. Files are decompressed on
// two threads, and the error reported is the one the first failing entry (in archive order) gives.
base::Error unpack(const std::string& archive, int64_t size, const std::string& dest,
                   const Manifest& manifest);

// Compares `dir`/worker.json (at most 262144 bytes, one JSON object) with the release field by
// field.
base::Error checkManifest(const std::string& dir, const Release& r);

}  // namespace drovik::sup
