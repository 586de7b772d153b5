#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sup/clock.h"
#include "sup/job_queue.h"
#include "sup/records.h"

namespace drovik::sup {

// A failed install is tried again this long after it failed, while the plans still name it.
inline constexpr std::chrono::seconds kInstallRetry{30};

// One release install.
struct Installation : InstallStatus {
  std::string dir;       // package directory once ready
  SteadyTime retryAt{};  // earliest next attempt after a failure
  base::Context::CancelFunc cancel;
};

// The release installs the plans call for, by install key: which are installing, ready or failed,
// the downloads and unpacking on two install slots, and the retries of failed ones. Not
// thread-safe: its owner calls it under one lock, and records an install's outcome (finish())
// under that lock when `done` reports it from an install slot.
class InstallTable {
 public:
  // Installs a release and returns its package directory (sup/cache.h's install()).
  using Installer = std::function<base::Result<std::string>(const base::Context&, const Release&)>;
  // An install slot's report that an install ended; the owner passes it to finish().
  struct Outcome {
    std::string key;
    std::shared_ptr<Installation> record;
    bool cancelled = false;
    base::Result<std::string> result;
  };
  using Done = std::function<void(Outcome)>;

  // `runtimes`: what this device runs, for validating releases.
  InstallTable(Installer install, Done done, RuntimeVersions runtimes);
  InstallTable(const InstallTable&) = delete;
  InstallTable& operator=(const InstallTable&) = delete;
  // Cancels every install, drops those that have not started and waits for the running ones
  // (whose outcomes still reach `done`). The table stays readable; nothing installs any more.
  // Not under the owner's lock: the installs that end report under it.
  void stop();
  ~InstallTable() { stop(); }

  // Brings what is known of each release of `plans` (its install key, and why this device cannot
  // run it) up to date: kept for releases still held, worked out for new ones. Returns whether
  // the plans' releases changed; the very same list again changes nothing.
  bool track(const PlanList& plans);
  // Starts installs for the releases of `plans` (those not marked missing) that have none, or
  // whose failed install is due again at `now`, and cancels and forgets installs no plan names
  // any more. A release this device cannot run fails at once, without an install slot. Does
  // nothing while `releasesChanged` is false and no failed install is due.
  void prepare(const base::Context& ctx, const std::vector<Plan>& plans, bool releasesChanged,
               SteadyTime now);
  // Records an install's outcome, unless its record was replaced or removed meanwhile or it was
  // cancelled; a failure is tried again kInstallRetry after `now`. Returns whether it was
  // recorded.
  bool finish(const Outcome& o, SteadyTime now);

  // The package directory of a tracked release once its install is ready; null before, and when
  // this device cannot run it.
  const std::string* packageDir(const Release& r) const;
  // The installs as reported, by package id, then version. Valid until the next prepare() or
  // finish().
  const std::vector<InstallStatus>& statuses() const;

 private:
  struct Facts {
    std::shared_ptr<const Release> release;  // keeps the address of the key below in use
    std::string key;
    base::Error invalid;
  };
  const Facts& facts(const Release& r) const { return facts_.at(&r); }

  const Installer install_;
  const Done done_;
  const RuntimeVersions runtimes_;
  PlanList tracked_;  // the plans last tracked, kept alive for the release addresses in facts_
  std::map<const Release*, Facts> facts_;
  std::map<std::string, std::shared_ptr<Installation>> installed_;
  SteadyTime nextRetry_ = SteadyTime::max();  // earliest retry of a failed install
  // statuses() as last built; every change to installed_ or a record empties it.
  mutable std::optional<std::vector<InstallStatus>> statuses_;
  // Destroyed first: no install runs once the rest of the table is gone.
  JobQueue slots_{2, "install"};
};

}  // namespace drovik::sup
