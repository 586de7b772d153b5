#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/platform.h"
#include "sup/disk.h"

namespace drovik::sup {

// Appends a worker's output to its log file and keeps the file near 10 MiB by shifting it into
// the generations path.1 (newest) to path.3. A write is never split across files. Thread-safe.
class RotatingWriter {
 public:
  static constexpr int64_t kLimit = 10 * 1024 * 1024;

  // Opens `path` for appending (created with mode 0644); the size starts at the file's size.
  // Opening and rotating go through `disk`, which must outlive the writer.
  static base::Result<std::unique_ptr<RotatingWriter>> open(const std::string& path,
                                                            const Disk& disk = realDisk());

  // Rotates first when the write would take the live file past the limit, then writes `data`
  // whole. Returns the bytes written and the error.
  std::pair<size_t, base::Error> write(std::string_view data);
  base::Error close();

 private:
  RotatingWriter(std::string path, const Disk& disk, platform::File file, int64_t size)
      : path_(std::move(path)), disk_(disk), file_(std::move(file)), size_(size) {}
  void rotateLocked() REQUIRES(mu_);

  base::Mutex mu_;
  const std::string path_;
  const Disk& disk_;
  platform::File file_ GUARDED_BY(mu_);  // stays closed after a failed reopen
  int64_t size_ GUARDED_BY(mu_);
};

}  // namespace drovik::sup
