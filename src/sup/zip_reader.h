#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace drovik::sup {

// One entry of a ZIP archive's central directory, as stored.
struct ZipEntry {
  std::string name;  // raw bytes, neither decoded nor changed
  uint8_t host = 0;  // high byte of "version made by": 3 Unix, 19 macOS, 0 MS-DOS, 11/14 VFAT, …
  uint32_t externalAttributes = 0;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;  // declared uncompressed size
  uint64_t localHeaderOffset = 0;
};

// A ZIP archive read by position from an open file: the end record (with its comment, and the
// ZIP64 end record when the archive has one) and the central directory. Reads nothing it was not
// asked for; every offset and length is checked against the archive's size.
class ZipArchive {
 public:
  // Finds and reads the end record of `file`, an archive of `size` bytes. `file` must outlive
  // the archive and its entry readers.
  static base::Result<ZipArchive> open(const platform::File& file, int64_t size);

  // The number of entries the end record announces.
  uint64_t entryCount() const { return count_; }
  // The central directory's entries, in their order.
  base::Result<std::vector<ZipEntry>> readEntries() const;

 private:
  ZipArchive(const platform::File& file, uint64_t size) : file_(&file), size_(size) {}
  const platform::File* file_;
  uint64_t size_;
  uint64_t count_ = 0;
  uint64_t directoryOffset_ = 0;
  uint64_t directorySize_ = 0;
};

// Streams the content of one entry: stored bytes as they are, deflated ones through zlib's raw
// inflate. When the entry's data ends, its CRC-32 is checked; the number of bytes it yields is the
// caller's to compare with the declared size.
class ZipEntryReader {
 public:
  static base::Result<ZipEntryReader> open(const platform::File& file, uint64_t archiveSize,
                                           const ZipEntry& entry);
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to `n` bytes of content into `buf`; 0 at the end. Corrupt or truncated data and a CRC
  // mismatch are errors.
  base::Result<size_t> read(char* buf, size_t n);

  struct State;

 private:
  explicit ZipEntryReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace drovik::sup
