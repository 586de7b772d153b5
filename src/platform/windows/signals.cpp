// Console notifications: Ctrl+C and Ctrl+Break are the interrupt; closing the console, logging off
// and shutting down are the termination. The handler runs on a thread the system creates; it
// hands the notification to the watcher's thread and returns.
#include "platform/signals.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace drovik::platform {

struct InterruptWatcher::Impl {
  std::function<void()> onSignal;
  UniqueFd notified;  // auto-reset event: a notification arrived
  UniqueFd stopping;  // manual-reset event: stop() was called
  std::thread thread;
  bool stopped = false;
};

namespace {

std::mutex gMu;
InterruptWatcher::Impl* gActive = nullptr;  // guarded by gMu

BOOL WINAPI onConsoleEvent(DWORD type) {
  HANDLE stopping = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMu);
    if (gActive == nullptr) return FALSE;  // the default effect: the process ends
    ::SetEvent(win::handleOf(gActive->notified));
    stopping = win::handleOf(gActive->stopping);
  }
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // The system ends the process as soon as the handler returns from a close, logoff or
      // shutdown notification: hold it until the daemon has stopped in order (the system's own
      // time limit still applies).
      ::WaitForSingleObject(stopping, INFINITE);
      return TRUE;
  }
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::start(
    std::function<void()> onSignal) {
  auto impl = std::make_unique<Impl>();
  impl->onSignal = std::move(onSignal);
  impl->notified = win::ownHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  impl->stopping = win::ownHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->notified || !impl->stopping) return win::lastError("CreateEvent");
  Impl* raw = impl.get();
  {
    std::lock_guard<std::mutex> lock(gMu);
    gActive = raw;
  }
  if (!::SetConsoleCtrlHandler(&onConsoleEvent, TRUE)) {
    std::lock_guard<std::mutex> lock(gMu);
    gActive = nullptr;
    return win::lastError("SetConsoleCtrlHandler");
  }
  impl->thread = std::thread([raw] {
    nameThisThread("signals");
    const HANDLE events[2] = {win::handleOf(raw->stopping), win::handleOf(raw->notified)};
    for (;;) {
      const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      raw->onSignal();
    }
  });
  return std::unique_ptr<InterruptWatcher>(new InterruptWatcher(std::move(impl)));
}

void InterruptWatcher::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard<std::mutex> lock(gMu);
    gActive = nullptr;
  }
  ::SetEvent(win::handleOf(impl_->stopping));
  impl_->thread.join();
  ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
}

InterruptWatcher::~InterruptWatcher() { stop(); }

// Writes to a closed pipe fail with ERROR_NO_DATA here; nothing ends the process.
void ignoreBrokenPipes() {}

}  // namespace drovik::platform
