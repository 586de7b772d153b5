#pragma once

// Stand-ins for the supervisor's clock and disk: time that moves only when a test says so, and
// disk calls that fail where a test says so.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sup/clock.h"
#include "sup/disk.h"

namespace drovik::testing {

// Starts at the real time of its creation and moves only through advance(). Thread-safe.
class FakeClock : public sup::Clock {
 public:
  sup::SteadyTime now() const override { return steadyStart_ + offset(); }
  base::WallTime wallNow() const override {
    return wallStart_ + std::chrono::duration_cast<base::WallTime::duration>(offset());
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_.load()); }

  const sup::SteadyTime steadyStart_ = std::chrono::steady_clock::now();
  const base::WallTime wallStart_ = std::chrono::system_clock::now();
  std::atomic<int64_t> offset_{0};
};

// The real disk, except that calls of a chosen kind on paths containing a chosen text fail with
// a chosen error while the rule stands. Thread-safe.
class FaultyDisk : public sup::Disk {
 public:
  enum class Call { openAppend, writeFile, replaceFile, rename };

  // Makes `call` fail on paths containing `pathPart` (for rename: the source path).
  void fail(Call call, std::string pathPart, std::string error = "injected failure") {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.push_back({call, std::move(pathPart), std::move(error)});
  }
  void heal() {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
  }
  // How many calls failed so far.
  int failures() const { return failures_; }

  base::Result<platform::File> openAppend(std::string_view path, unsigned mode) const override {
    if (base::Error err = injected(Call::openAppend, path)) return err;
    return sup::Disk::openAppend(path, mode);
  }
  base::Error writeFile(std::string_view path, std::string_view data,
                        unsigned mode) const override {
    if (base::Error err = injected(Call::writeFile, path)) return err;
    return sup::Disk::writeFile(path, data, mode);
  }
  base::Error replaceFile(std::string_view path, std::string_view data, unsigned mode,
                          bool durable) const override {
    if (base::Error err = injected(Call::replaceFile, path)) return err;
    return sup::Disk::replaceFile(path, data, mode, durable);
  }
  base::Error rename(std::string_view from, std::string_view to) const override {
    if (base::Error err = injected(Call::rename, from)) return err;
    return sup::Disk::rename(from, to);
  }

 private:
  struct Rule {
    Call call;
    std::string pathPart;
    std::string error;
  };
  base::Error injected(Call call, std::string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Rule& r : rules_) {
      if (r.call == call && path.find(r.pathPart) != std::string_view::npos) {
        ++failures_;
        return base::Error(r.error);
      }
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  mutable std::atomic<int> failures_{0};
};

}  // namespace drovik::testing
