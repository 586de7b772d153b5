// Runs a short-lived program and captures its output (the runtime probes).
#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/spawn.h"

namespace drovik::platform {

// Resolves exec through PATH and starts it with one anonymous pipe as both stdout and stderr. It
// returns at most keepAtMost bytes of output with the exit code, or the context's error if the
// context ends first. A second thread reads the pipe while this thread polls every 50 ms.
base::Result<CaptureResult> runCapture(const base::Context& ctx, const std::string& exec,
                                       const std::vector<std::string>& args, size_t keepAtMost) {
  base::Result<std::string> path = win::findProgram(exec, "");
  if (!path) return path.error();
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  // The pipe is created inheritable so the write end can reach the child; the read end loses
  // inheritance just below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return win::lastError("pipe");
  UniqueFd out = win::ownHandle(readEnd);
  UniqueFd childOut = win::ownHandle(writeEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  win::SpawnRequest r;
  r.exec = exec;
  r.path = *path;
  r.args = args;
  r.output = writeEnd;
  r.hideWindow = true;
  r.flags = CREATE_NO_WINDOW;
  base::Result<win::Spawned> s = win::createProcess(r);
  // This copy of the write end must be closed, or the reader never sees the pipe end after the
  // child exits.
  childOut.reset();
  if (!s) return s.error();
  const HANDLE process = win::handleOf(s->process);

  // A reader thread copies the output; this one watches the context, so that a deadline ends a
  // program that neither prints nor exits.
  CaptureResult result;
  UniqueFd readerDone = win::ownHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readerDone) return win::lastError("CreateEvent");
  std::atomic<DWORD> readerId{0};
  std::thread reader([&] {
    readerId = ::GetCurrentThreadId();
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(win::handleOf(out), buf, sizeof buf, &n, nullptr) || n == 0) break;
      // Output beyond keepAtMost is read and dropped so the child never blocks on a full pipe.
      // With keepAtMost 100 and 90 bytes kept, a 4096-byte read appends 10.
      result.output.append(
          buf, std::min<size_t>(n, keepAtMost - std::min(keepAtMost, result.output.size())));
    }
    ::SetEvent(win::handleOf(readerDone));
  });
  bool killed = false;
  while (::WaitForSingleObject(win::handleOf(readerDone), 50) == WAIT_TIMEOUT) {
    if (ctx.done()) {
      // Killed: whatever else still holds the output is not waited for.
      ::TerminateProcess(process, 1);
      killed = true;
      while (::WaitForSingleObject(win::handleOf(readerDone), 10) == WAIT_TIMEOUT) {
        // Zero means the reader has not stored its id yet; cancelling its blocking ReadFile lets
        // it reach SetEvent.
        if (readerId == 0) continue;
        UniqueFd t = win::ownHandle(::OpenThread(THREAD_TERMINATE, FALSE, readerId));
        if (t) ::CancelSynchronousIo(win::handleOf(t));
      }
      break;
    }
  }
  reader.join();
  if (killed) return ctx.err();
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace drovik::platform
