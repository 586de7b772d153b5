/*
 * Keeps the release installs that the current plans call for. track() caches per-release facts,
 * keyed by the Release object's address, for the plan list last given. prepare() starts or retries
 * installs on the two-slot JobQueue and forgets unwanted ones. finish() records outcomes that
 * `done_` passed back from a slot. prepare() and packageDir() look releases up with map::at, so
 * they must only see releases of the list last passed to track(). Every change to installed_ or to
 * a record empties the statuses_ cache.
 */
#include "sup/install_table.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "sup/packages.h"

namespace drovik::sup {

InstallTable::InstallTable(Installer install, Done done, RuntimeVersions runtimes)
    : install_(std::move(install)), done_(std::move(done)), runtimes_(std::move(runtimes)) {}

// Running installs are cancelled first so their contexts report done; stopping the slots then
// drops queued jobs and joins the workers.
void InstallTable::stop() {
  for (const auto& [key, record] : installed_) record->cancel();
  slots_.stop();
}

bool InstallTable::track(const PlanList& list) {
  // PlanList equality compares pointers, so only the identical list, as a repeated heartbeat
  // returns, is skipped here.
  if (list == tracked_) return false;  // a repeated reply
  tracked_ = list;
  static const std::vector<Plan> none;
  const std::vector<Plan>& plans = list ? *list : none;
  // Other plans may still bring back the very same releases: nothing to do then either.
  size_t seen = 0;
  bool same = true;
  for (const Plan& plan : plans) {
    if (!plan.release) continue;
    ++seen;
    if (!facts_.count(plan.release.get())) {
      same = false;
      break;
    }
  }
  if (same && seen == facts_.size()) return false;
  std::map<const Release*, Facts> next;
  for (const Plan& plan : plans) {
    const Release* r = plan.release.get();
    if (r == nullptr || next.count(r)) continue;
    if (auto known = facts_.find(r); known != facts_.end()) {
      // Known facts move over, so a release is validated only once while it stays tracked.
      next.emplace(r, std::move(known->second));
      continue;
    }
    next.emplace(r, Facts{plan.release, r->key(), validateRelease(*r, runtimes_)});
  }
  facts_ = std::move(next);
  return true;
}

void InstallTable::prepare(const base::Context& ctx, const std::vector<Plan>& plans,
                           bool releasesChanged, SteadyTime now) {
  // The same releases as last time and no failed install due again: the table is as the last
  // cycle left it.
  if (!releasesChanged && now < nextRetry_) return;
  statuses_.reset();
  // The views point into keys of facts_, which prepare() does not change.
  std::unordered_set<std::string_view> wanted;  // keys held by facts_
  for (const Plan& plan : plans) {
    if (!plan.release || plan.MissingProgram) continue;
    const Facts& f = facts(*plan.release);
    wanted.insert(f.key);
    const auto it = installed_.find(f.key);
    // An existing install is kept unless it failed and its retryAt has come.
    if (it != installed_.end() &&
        !(it->second->Status == InstallState::failed && now >= it->second->retryAt)) {
      continue;
    }
    // Each install gets its own child context, so it can be cancelled alone.
    auto [installCtx, cancel] = base::Context::withCancel(ctx);
    auto record = std::make_shared<Installation>();
    record->PackageID = plan.release->PackageID;
    record->Version = plan.release->Version;
    record->SHA256 = plan.release->SHA256;
    record->Status = InstallState::installing;
    record->cancel = cancel;
    installed_[f.key] = record;
    // A release the device cannot run is recorded as failed at once, so it shows in statuses() and
    // is checked again after kInstallRetry.
    if (f.invalid) {  // the install would fail its first check; as it would, retried later
      record->Status = InstallState::failed;
      record->Error = f.invalid.text();
      record->retryAt = now + kInstallRetry;
      record->cancel();
      continue;
    }
    slots_.post([this, installCtx = installCtx, release = plan.release, key = f.key, record] {
      // cancelled is taken before the work starts; a job cancelled while queued reports the
      // "cancelled" error without calling install_.
      Outcome o{key, record, installCtx.done(), base::Error("cancelled")};
      if (!o.cancelled) {  // not cancelled while it waited for an install slot
        o.result = install_(installCtx, *release);
        o.cancelled = installCtx.done();
      }
      done_(std::move(o));
      record->cancel();
    });
  }
  // Installs no plan wants are cancelled and erased. A running one still reports, but finish() no
  // longer finds it and ignores the outcome.
  for (auto it = installed_.begin(); it != installed_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second->cancel();
    it = installed_.erase(it);
  }
  // Rebuilt from all failed records, since erased and restarted ones may have held the earliest
  // time.
  nextRetry_ = SteadyTime::max();
  for (const auto& [key, record] : installed_) {
    if (record->Status == InstallState::failed) nextRetry_ = std::min(nextRetry_, record->retryAt);
  }
}

bool InstallTable::finish(const Outcome& o, SteadyTime now) {
  if (o.cancelled) return false;
  const auto it = installed_.find(o.key);
  // Pointer identity: when a retry has replaced the record, an outcome of the older attempt is
  // ignored.
  if (it == installed_.end() || it->second != o.record) return false;
  Installation& record = *o.record;
  statuses_.reset();
  if (o.result) {
    record.Status = InstallState::ready;
    record.dir = *o.result;
  } else {
    record.Status = InstallState::failed;
    record.Error = o.result.error().text();
    record.retryAt = now + kInstallRetry;
    nextRetry_ = std::min(nextRetry_, record.retryAt);
  }
  return true;
}

const std::string* InstallTable::packageDir(const Release& r) const {
  const Facts& f = facts(r);
  if (f.invalid) return nullptr;
  const auto it = installed_.find(f.key);
  if (it == installed_.end() || it->second->Status != InstallState::ready) return nullptr;
  return &it->second->dir;
}

const std::vector<InstallStatus>& InstallTable::statuses() const {
  if (statuses_) return *statuses_;
  // Built lazily on the first call after a change and kept until the next change.
  std::vector<InstallStatus>& out = statuses_.emplace();
  out.reserve(installed_.size());
  for (const auto& [key, record] : installed_) out.push_back(*record);
  std::sort(out.begin(), out.end(), [](const InstallStatus& a, const InstallStatus& b) {
    // Versions compare as strings, so "10" sorts before "9".
    return a.PackageID != b.PackageID ? a.PackageID < b.PackageID : a.Version < b.Version;
  });
  return out;
}

}  // namespace drovik::sup
