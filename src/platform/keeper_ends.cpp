/*
 * Tracks, under one mutex, the callbacks waiting for each run's END message. expect registers one,
 * replacing any earlier callback for the same id. onMessage fires and removes the matching
 * callback, and lost fails every waiting callback.
 */
#include "platform/keeper_ends.h"

namespace drovik::platform {
namespace {

base::Error connectionLost() { return base::Error("output keeper: connection lost"); }

}  // namespace

base::Error KeeperEnds::expect(const std::string& runId, KeeperClient::EndFn onEnd) {
  base::MutexLock lock(mu_);
  if (!connected_) return connectionLost();
  pending_[runId] = std::move(onEnd);
  return {};
}

void KeeperEnds::forget(const std::string& runId) {
  base::MutexLock lock(mu_);
  pending_.erase(runId);
}

void KeeperEnds::onMessage(std::string_view text) {
  if (!text.starts_with("END ")) return;
  const size_t space = text.find(' ', 4);
  // For "END r7 broken pipe" the id is "r7" and the error is "broken pipe"; for "END r7" the error
  // is empty, which is reported as success.
  const std::string runId(text.substr(4, space == std::string_view::npos ? space : space - 4));
  const std::string error(space == std::string_view::npos ? "" : text.substr(space + 1));
  KeeperClient::EndFn fn;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(runId);
    if (it == pending_.end()) return;
    fn = std::move(it->second);
    pending_.erase(it);
  }
  fn(error.empty() ? base::Error() : base::Error(error));
}

void KeeperEnds::lost() {
  std::map<std::string, KeeperClient::EndFn> orphaned;
  {
    base::MutexLock lock(mu_);
    connected_ = false;
    orphaned.swap(pending_);
  }
  // The callbacks run outside the lock, each with the lost-connection error.
  for (auto& [runId, fn] : orphaned) fn(connectionLost());
}

bool KeeperEnds::connected() const {
  base::MutexLock lock(mu_);
  return connected_;
}

}  // namespace drovik::platform
