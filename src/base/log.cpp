/*
 * Formats the line outside the lock, so one mutex shared by every caller guards only the write and
 * flush. A missing final line feed is added.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/time.h"

namespace drovik::base {

void logLine(std::string_view message) {
  static std::mutex mu;
  std::string line = formatLogTime(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace drovik::base
