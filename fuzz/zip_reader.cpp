// The ZIP reader on any bytes: the end record, the central directory and every entry's content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "sup/zip_reader.h"

namespace {

const std::string& archivePath() {
  static const std::string path = "/tmp/drovik-fuzz-zip-" + std::to_string(::getpid()) + ".zip";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drovik;
  if (platform::writeFile(archivePath(),
                          std::string_view(reinterpret_cast<const char*>(data), size), 0600)) {
    return 0;
  }
  base::Result<platform::File> file = platform::File::openRead(archivePath());
  if (!file) return 0;
  base::Result<sup::ZipArchive> zip = sup::ZipArchive::open(*file, static_cast<int64_t>(size));
  if (!zip || zip->entryCount() > 10000) return 0;
  base::Result<std::vector<sup::ZipEntry>> entries = zip->readEntries();
  if (!entries) return 0;
  std::string buf(64 * 1024, '\0');
  for (const sup::ZipEntry& e : *entries) {
    base::Result<sup::ZipEntryReader> in =
        sup::ZipEntryReader::open(*file, static_cast<uint64_t>(size), e);
    if (!in) continue;
    // As unpacking reads: at most the declared size and one byte more.
    uint64_t total = 0;
    while (total <= e.size) {
      base::Result<size_t> n = in->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
