// The daemon's side of the output keeper: connecting (and starting the keeper when none runs),
// handing pipes over, and a thread that hears when they end.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/mutex.h"
#include "platform/keeper_ends.h"
#include "platform/output_keeper.h"
#include "platform/platform.h"
#include "platform/posix/keeper_socket.h"
#include "platform/posix/spawn_process.h"
#include "platform/posix/sys_error.h"

namespace drovik::platform {
namespace {

using namespace std::chrono_literals;

// Starts a keeper and waits until it listens (its starting process exits 0 then).
base::Error startKeeper(const std::string& executable, const std::string& runsDir) {
  SpawnRequest r;
  r.exec = executable;
  r.argv0 = std::string(kOutputKeeperName);
  r.args = {runsDir};
  r.newSession = true;
  // The status loop below uses WNOHANG and sleeps 2 ms between checks, so the 5-second limit holds
  // even when the process never exits.
  base::Result<pid_t> pid = spawnProcess(r);
  if (!pid) return pid.error();
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s;;) {
    const pid_t got = ::waitpid(*pid, &status, WNOHANG);
    if (got == *pid) break;
    if (got < 0 && errno != EINTR) return sysError("wait", "output keeper", errno);
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return base::Error("output keeper: did not start within 5 seconds");
    }
    std::this_thread::sleep_for(2ms);
  }
  // A nonzero exit or a death by signal means no keeper started listening in runsDir.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error("output keeper: could not start in " + runsDir);
  }
  return {};
}

}  // namespace

// Shared by the calling thread and the reader thread: the reader dispatches incoming messages to
// ends, while hold registers and forgets entries in it.
struct KeeperClient::Impl {
  UniqueFd sock;
  UniqueFd stop;  // eventfd: ends the reader thread
  std::vector<std::string> held;
  KeeperEnds ends;
  std::thread reader;

  // Runs on the reader thread. If the socket ends or poll fails, ends.lost() is called. A stop
  // signal returns without calling it, so no callbacks run during destruction.
  void readEnds() {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // closing: callbacks are no longer wanted
      std::string text;
      if (keeper::recvPacket(sock.get(), text, nullptr) != keeper::Received::kPacket) break;
      ends.onMessage(text);
    }
    ends.lost();
  }
};

KeeperClient::KeeperClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Writing to the eventfd wakes the reader's poll so that join returns. The Impl and its socket are
// destroyed only after the thread has left.
KeeperClient::~KeeperClient() {
  const uint64_t one = 1;
  (void)::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
}

base::Result<std::unique_ptr<KeeperClient>> KeeperClient::connect(const std::string& runsDir,
                                                                  const std::string& executable) {
  base::Result<UniqueFd> dir = keeper::openDir(runsDir);
  if (!dir) return dir.error();
  const std::string path = keeper::socketPath(*dir);
  bool refused = false;
  base::Result<UniqueFd> sock = keeper::connectTo(path, &refused);
  // Only a missing socket file or a refused connection starts a keeper; any other connect error is
  // returned as it is.
  if (!sock && refused) {
    if (base::Error err = startKeeper(executable, runsDir)) return err;
    // A keeper that was ending when ours started may have kept ours from starting; it is gone
    // in a moment, and the next start succeeds.
    for (int attempt = 0; attempt < 20; ++attempt) {
      sock = keeper::connectTo(path, &refused);
      if (sock || !refused) break;
      std::this_thread::sleep_for(50ms);
      // After ten refused attempts (about half a second), one more keeper is started and its error
      // ignored; the loop then retries up to 20 times in all.
      if (attempt == 9) (void)startKeeper(executable, runsDir);
    }
  }
  if (!sock) return sock.error();
  // A socket in runsDir bound by a process of another user is refused rather than used.
  if (!keeper::peerIsSameUser(sock->get())) {
    return base::Error("output keeper: " + runsDir + " is served by another user");
  }

  auto impl = std::make_unique<Impl>();
  impl->sock = std::move(*sock);
  // The keeper first lists what it holds, then says READY.
  for (;;) {
    pollfd p{impl->sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return base::Error("output keeper: no answer");
    std::string text;
    if (keeper::recvPacket(impl->sock.get(), text, nullptr) != keeper::Received::kPacket) {
      return base::Error("output keeper: connection lost");
    }
    if (text == "READY") break;
    if (text.rfind("HELD ", 0) == 0) impl->held.push_back(text.substr(5));
  }
  // The eventfd and reader thread are created only after READY, so the HELD listing is read on
  // this thread alone.
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop) return sysError("eventfd", "", errno);
  // The raw pointer stays valid because ~KeeperClient joins the thread before impl_ is freed.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] {
    nameThisThread("keeper");
    raw->readEnds();
  });
  return std::unique_ptr<KeeperClient>(new KeeperClient(std::move(impl)));
}

const std::vector<std::string>& KeeperClient::held() const { return impl_->held; }

bool KeeperClient::connected() const { return impl_->ends.connected(); }

base::Error KeeperClient::hold(const std::string& runId, const UniqueFd& pipe,
                               const std::string& logPath, EndFn onEnd) {
  // The end callback is registered before HOLD is sent, so an end message arriving at once finds
  // it; if the send fails, it is forgotten again.
  if (base::Error err = impl_->ends.expect(runId, std::move(onEnd))) return err;
  base::Error err =
      keeper::sendPacket(impl_->sock.get(), "HOLD " + runId + " " + logPath, pipe.get());
  if (err) impl_->ends.forget(runId);
  return err;
}

}  // namespace drovik::platform
