// Installing the releases the plans name in the background, and the programs that run plans.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "base/json_writer.h"
#include "platform/platform.h"
#include "sup/cache.h"
#include "sup/manager.h"
#include "sup/packages.h"

namespace drovik::sup {
namespace {

// Wait before trying again after a failed install, whether the release was found invalid up front
// or the install itself failed.
constexpr auto kRetryAfterFailure = std::chrono::seconds(30);

}  // namespace

// Returns true when releaseFacts_ was rebuilt. A rebuild moves over the facts of releases still
// named and computes the key and validation only for new release pointers.
bool Manager::updateReleaseFactsLocked() {
  // An unchanged reply brings back the very same releases: nothing to do.
  size_t seen = 0;
  bool same = true;
  for (const Plan& plan : plansLocked()) {
    if (!plan.release) continue;
    ++seen;
    if (!releaseFacts_.count(plan.release.get())) {
      same = false;
      break;
    }
  }
  // Example: the table holds r1 and r2, and the plans now name only r1. Then seen is 1 and size is
  // 2, so the table is rebuilt and r2 is dropped.
  if (same && seen == releaseFacts_.size()) return false;
  std::map<const Release*, ReleaseFacts> next;
  for (const Plan& plan : plansLocked()) {
    const Release* r = plan.release.get();
    // Null releases and pointers already added are skipped, so each release gets one entry.
    if (r == nullptr || next.count(r)) continue;
    if (auto known = releaseFacts_.find(r); known != releaseFacts_.end()) {
      // Moving out of the old table is harmless because the whole table is replaced once the loop
      // ends.
      next.emplace(r, std::move(known->second));
      continue;
    }
    next.emplace(r, ReleaseFacts{plan.release, r->key(), r->validate(runtimes_)});
  }
  releaseFacts_ = std::move(next);
  return true;
}

// at() throws when the release has no entry, so updateReleaseFactsLocked must have run for the
// current plans first.
const Manager::ReleaseFacts& Manager::releaseFacts(const Release& r) const {
  return releaseFacts_.at(&r);
}

// Starts an install for each wanted key that is missing or whose failure is due for retry. Cancels
// and forgets installs no plan wants, then recomputes nextRetry_.
void Manager::prepareReleases(const base::Context& ctx, bool releasesChanged) {
  const auto now = std::chrono::steady_clock::now();
  // The same releases as last time and no failed install due again: the table is as the last
  // cycle left it.
  if (!releasesChanged && now < nextRetry_) return;
  // These views point into the keys stored in releaseFacts_, which stays unchanged for the rest of
  // this call.
  std::unordered_set<std::string_view> wanted;  // keys held by releaseFacts_
  for (const Plan& plan : plansLocked()) {
    if (!plan.release || plan.MissingProgram) continue;
    const ReleaseFacts& facts = releaseFacts(*plan.release);
    const std::string& key = facts.key;
    wanted.insert(key);
    const auto it = installed_.find(key);
    // Example: an install fails at t, so retryAt is t+30 s. At t+10 s it is skipped, and at t+31 s
    // a fresh record replaces it.
    if (it != installed_.end() && !(it->second->Status == "failed" && now >= it->second->retryAt)) {
      continue;
    }
    // Each attempt gets its own cancellable child context. Its cancel is kept on the record, so
    // removal or replacement can stop it.
    auto [installCtx, cancel] = base::Context::withCancel(ctx);
    auto record = std::make_shared<Installation>();
    record->PackageID = plan.release->PackageID;
    record->Version = plan.release->Version;
    record->SHA256 = plan.release->SHA256;
    record->Status = "installing";
    record->cancel = cancel;
    // The record goes into the table before the job is posted, so installRelease can tell whether
    // it is still the current attempt.
    installed_[key] = record;
    if (facts.invalid) {  // the install would fail its first check; as it would, 30 s from now
      record->Status = "failed";
      record->Error = facts.invalid.text();
      record->retryAt = now + kRetryAfterFailure;
      record->cancel();
      continue;
    }
    // The Release is copied into the job, and the job shares the record. It runs later on a thread
    // of installs_.
    installs_.post([this, installCtx = installCtx, release = *plan.release, key, record] {
      installRelease(installCtx, release, key, record);
    });
  }
  for (auto it = installed_.begin(); it != installed_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // Cancelling makes a running install's result be discarded when it finishes.
    it->second->cancel();
    it = installed_.erase(it);
  }
  // Becomes the earliest retryAt among failed records, or max when there are none, so unchanged
  // cycles return early until then.
  nextRetry_ = SteadyTime::max();
  for (const auto& [key, record] : installed_) {
    if (record->Status == "failed") nextRetry_ = std::min(nextRetry_, record->retryAt);
  }
}

void Manager::installRelease(const base::Context& ctx, const Release& r, const std::string& key,
                             const std::shared_ptr<Installation>& record) {
  if (ctx.done()) {  // cancelled while it waited for an install slot
    record->cancel();
    return;
  }
  // The install runs without the state lock held, and the lock is taken only to publish the
  // result.
  base::Result<std::string> result = install(ctx, cloud_, dir_, r, runtimes_);
  bool current = false;
  {
    StateLock lock(*this);
    const auto it = installed_.find(key);
    // The result counts only if not cancelled and the table still holds this very record.
    // Otherwise a removal or a newer attempt has taken its place.
    current = !ctx.done() && it != installed_.end() && it->second == record;
    if (current) {
      if (result) {
        record->Status = "ready";
        record->dir = *result;
      } else {
        record->Status = "failed";
        record->Error = result.error().text();
        record->retryAt = std::chrono::steady_clock::now() + kRetryAfterFailure;
        // Lowering nextRetry_ lets a later prepareReleases pass its early-return check when the
        // retry is due.
        nextRetry_ = std::min(nextRetry_, record->retryAt);
      }
    }
  }
  if (current) wake_.notify();
  // Called on every path, so each attempt's context is released whether or not its result was
  // published.
  record->cancel();
}

// Returns the program to start for a plan and true, or an empty Meta and false when the plan
// cannot run yet.
std::pair<meta::Meta, bool> Manager::planProgram(const Plan& plan) const {
  if (plan.MissingProgram) return {meta::Meta{}, false};
  if (plan.release) {
    const Release& r = *plan.release;
    const ReleaseFacts& facts = releaseFacts(r);
    if (facts.invalid) return {meta::Meta{}, false};
    const auto it = installed_.find(facts.key);
    // Only a ready install has a dir to hand over; an installing or failed one yields false.
    if (it == installed_.end() || it->second->Status != "ready") return {meta::Meta{}, false};
    meta::Meta m;
    m.Key = base::format("%s@%s", r.PackageID, r.Version);
    m.TaskTypes = std::vector<std::string>{plan.TaskType};
    m.ImpleMethod = plan.ImpleMethod;
    // Release programs start node on the host script, which reads the package details from these
    // variables.
    m.Exec = "node";
    m.Args = std::vector<std::string>{platform::pathJoin(dir_, kHostScript)};
    base::JsonWriter args;
    // The manifest's argument list travels as one JSON string list in WORKER_PACKAGE_ARGS.
    args.stringList(r.manifest.Args);
    m.Env = std::map<std::string, std::string>{
        {"WORKER_PACKAGE_ID", r.PackageID},
        {"WORKER_PACKAGE_VERSION", r.Version},
        {"WORKER_PACKAGE_DIR", it->second->dir},
        {"WORKER_PACKAGE_ENTRY", r.manifest.Entry},
        {"WORKER_PACKAGE_RUNTIME", r.manifest.Runtime},
        {"WORKER_PACKAGE_MODE", r.manifest.Mode},
        {"WORKER_PACKAGE_ARGS", args.str()},
    };
    if (r.manifest.Runtime == "python") (*m.Env)["WORKER_PYTHON"] = python_;
    return {m, true};
  }
  // Plans without a release use a known program, which must list the plan's task type and match
  // its ImpleMethod.
  if (!programs_) return {meta::Meta{}, false};
  const auto it = programs_->find(plan.ProgramKey);
  if (it == programs_->end()) return {meta::Meta{}, false};
  const meta::Meta& m = it->second;
  const bool servesType = m.TaskTypes && std::find(m.TaskTypes->begin(), m.TaskTypes->end(),
                                                   plan.TaskType) != m.TaskTypes->end();
  if (!servesType || m.ImpleMethod != plan.ImpleMethod) return {meta::Meta{}, false};
  return {m, true};
}

}  // namespace drovik::sup
