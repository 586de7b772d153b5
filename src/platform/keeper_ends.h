#pragma once

// The daemon's side of the output keeper's "END <run id> <copy error or nothing>" messages: the
// callbacks waiting for the ends of the pipes handed over, the same on every system. Thread-safe.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/output_keeper.h"

namespace drovik::platform {

class KeeperEnds {
 public:
  // Waits for the end of `runId`'s pipe; an error once the connection is lost.
  base::Error expect(const std::string& runId, KeeperClient::EndFn onEnd);
  // Stops waiting for `runId` (its hand-over failed).
  void forget(const std::string& runId);
  // Handles one message from the keeper; anything but an END is ignored.
  void onMessage(std::string_view text);
  // The keeper has gone: the pipes it held are closed, so their output has ended. Every callback
  // still waiting gets the lost connection as its error, and nothing is expected any more.
  void lost();
  bool connected() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, KeeperClient::EndFn> pending_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = true;
};

}  // namespace drovik::platform
