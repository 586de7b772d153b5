#pragma once

// The output keeper: a small process that holds the reading ends of the workers' output pipes and
// copies what they print into their logs, so that workers keep a live pipe while no daemon runs
// (a daemon killed, crashed or being restarted). One keeper serves one working directory; it is
// the program drovik-output-keeper next to drovik, started with the runs directory as its one
// argument.
//
// Hand-over, over a Unix socket in the private runs directory (SOCK_SEQPACKET, one message a
// packet, pipes passed with SCM_RIGHTS, peers of another user refused):
//   keeper -> daemon on connecting: "HELD <run id>" for every pipe it holds, then "READY"
//   daemon -> keeper: "HOLD <run id> <log path>" with the pipe's reading end attached
//   keeper -> daemon: "END <run id> <copy error or nothing>" once that pipe has reached its end
// The keeper ends by itself once it holds no pipe and no daemon is connected.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace drovik::platform {

// The keeper program's name (next to the daemon's executable, and its argv[0]).
inline constexpr std::string_view kOutputKeeperName = "drovik-output-keeper";

// A log the keeper copies one pipe into.
class KeptLog {
 public:
  virtual ~KeptLog() = default;
  virtual base::Error write(std::string_view data) = 0;
};
using OpenKeptLog = std::function<base::Result<std::unique_ptr<KeptLog>>(const std::string& path)>;

// The keeper's own side: takes the keeper lock of `runsDir` (another live keeper: returns 0 at
// once), listens, detaches from the starting process (which returns 0 once the keeper listens)
// and copies until nothing is left to keep. Returns the exit status.
int runOutputKeeper(const std::string& runsDir, const OpenKeptLog& openLog);

// The daemon's side of the connection.
class KeeperClient {
 public:
  // Called once the pipe has reached its end; the argument is the copy error, if any. Runs on the
  // client's thread.
  using EndFn = std::function<void(base::Error)>;

  // Connects to the keeper of `runsDir`, starting one (the program `executable`) when none
  // answers.
  static base::Result<std::unique_ptr<KeeperClient>> connect(const std::string& runsDir,
                                                             const std::string& executable);
  ~KeeperClient();
  KeeperClient(const KeeperClient&) = delete;
  KeeperClient& operator=(const KeeperClient&) = delete;

  // Run ids of the pipes the keeper held when this client connected.
  const std::vector<std::string>& held() const;
  // Whether the connection still stands (false once the keeper has gone).
  bool connected() const;
  // Hands a copy of `pipe` to the keeper, which copies it into `logPath`. On success the caller
  // closes its own copy; on an error the keeper has nothing and the caller keeps the pipe.
  base::Error hold(const std::string& runId, const UniqueFd& pipe, const std::string& logPath,
                   EndFn onEnd);

  struct Impl;

 private:
  explicit KeeperClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik::platform
