#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace drovik::sup {

// The disk calls whose failures the supervisor must live with: opening a file for writing (logs,
// drain files), writing a file durably (run journals: write, sync, rename, sync the directory)
// and renaming (log rotation). Each forwards to the platform layer; tests override one to make it
// fail where they choose.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual base::Result<platform::File> openAppend(std::string_view path, unsigned mode) const {
    return platform::File::openAppend(path, mode);
  }
  virtual base::Error writeFile(std::string_view path, std::string_view data, unsigned mode) const {
    return platform::writeFile(path, data, mode);
  }
  virtual base::Error replaceFile(std::string_view path, std::string_view data, unsigned mode,
                                  bool durable) const {
    return platform::replaceFile(path, data, mode, durable);
  }
  virtual base::Error rename(std::string_view from, std::string_view to) const {
    return platform::renameFile(from, to);
  }
};

// The real disk.
const Disk& realDisk();

}  // namespace drovik::sup
