/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of a callback on a thread of their own: the signals
 * are blocked and read from a signalfd, and an eventfd wakes that thread to stop. The mask covers
 * the calling thread and threads it creates afterwards; threads that already exist keep their
 * masks.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/platform.h"
#include "platform/posix/sys_error.h"
#include "platform/unique_fd.h"

namespace drovik::platform {

struct InterruptWatcher::Impl {
  UniqueFd signalFd;
  UniqueFd stopFd;
  sigset_t set{};
  std::thread thread;
  bool stopped = false;
};

InterruptWatcher::InterruptWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::start(
    std::function<void()> onSignal) {
  auto impl = std::make_unique<Impl>();
  sigemptyset(&impl->set);
  sigaddset(&impl->set, SIGINT);
  sigaddset(&impl->set, SIGTERM);
  sigaddset(&impl->set, SIGHUP);  // the terminal closed: stop in order, as on SIGTERM
  if (const int err = pthread_sigmask(SIG_BLOCK, &impl->set, nullptr); err != 0) {
    return sysError("sigprocmask", "", err);
  }
  impl->signalFd.reset(::signalfd(-1, &impl->set, SFD_CLOEXEC));
  // Saved before eventfd can overwrite errno.
  const int signalErr = errno;
  impl->stopFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->signalFd || !impl->stopFd) {
    const int err = impl->signalFd ? errno : signalErr;
    // On failure the mask is restored, so the signals keep their default effect.
    pthread_sigmask(SIG_UNBLOCK, &impl->set, nullptr);
    return sysError(impl->signalFd ? "eventfd" : "signalfd", "", err);
  }
  Impl* raw = impl.get();
  // The raw pointer stays valid because stop() joins the thread before Impl can be destroyed.
  impl->thread = std::thread([raw, onSignal = std::move(onSignal)] {
    nameThisThread("signals");
    pollfd fds[2] = {{raw->signalFd.get(), POLLIN, 0}, {raw->stopFd.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so a stop request wins over a signal that arrives with it.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        // Each complete siginfo read calls onSignal once, on this thread.
        if (::read(raw->signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          onSignal();
        }
      }
    }
  });
  return std::unique_ptr<InterruptWatcher>(new InterruptWatcher(std::move(impl)));
}

// Repeated calls do nothing. The thread is joined before the descriptors close, so it never polls
// a closed descriptor.
void InterruptWatcher::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  const uint64_t one = 1;
  (void)::write(impl_->stopFd.get(), &one, sizeof one);
  impl_->thread.join();
  impl_->signalFd.reset();
  impl_->stopFd.reset();
  // A notification still pending is delivered now, with its default effect.
  pthread_sigmask(SIG_UNBLOCK, &impl_->set, nullptr);
}

InterruptWatcher::~InterruptWatcher() { stop(); }

// Writes to a closed pipe or socket then fail with EPIPE instead of ending the process.
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace drovik::platform
