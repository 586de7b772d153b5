// The test support on Windows: processes through CreateProcessW, files through the platform layer.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win_util.h"
#include "support/test_support.h"

namespace drovik::testing {
namespace {

namespace win = platform::win;

std::filesystem::path fsPath(const std::string& utf8) {
  // Going through UTF-16 keeps non-ASCII characters, such as those in the daemon test's directory,
  // intact in paths.
  return std::filesystem::path(*win::widen(utf8));
}

// Starts `argv` with its standard output and error on the given handles.
win::Spawned start(const std::vector<std::string>& argv, const RunOptions& opts, HANDLE out,
                   HANDLE err) {
  const std::vector<std::string> env = buildEnv(opts);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  // bInheritHandle is TRUE because the child can use the NUL handle as standard input only if it
  // inherits it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  platform::UniqueFd nul = win::ownHandle(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr));
  // nul closes when start returns; by then the child already holds its own inherited copy.
  si.hStdInput = win::handleOf(nul);
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring cmdline;
  for (const std::string& a : argv) {
    if (!cmdline.empty()) cmdline += L' ';
    // Windows passes a single command-line string. quoteArg keeps an argument with spaces, such as
    // the test directory, as one argument.
    cmdline += win::quoteArg(*win::widen(a));
  }
  std::wstring block;
  for (const std::string& e : env) {
    block += *win::widen(e);
    block.push_back(L'\0');
  }
  // Each entry ends with a NUL, and one extra NUL ends the block.
  block.push_back(L'\0');
  const std::wstring app = *win::widen(argv[0]);
  const std::wstring cwd = opts.cwd.empty() ? L"" : *win::widen(opts.cwd);
  PROCESS_INFORMATION pi{};
  // Inheritance is TRUE so the standard handles reach the child. CREATE_NEW_PROCESS_GROUP gives
  // the child its own group for console control events.
  if (!::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    throw std::runtime_error("spawn " + argv[0] + ": " + win::errorText(::GetLastError()));
  }
  win::Spawned s;
  // The owned handles close when the Spawned value goes.
  s.process = win::ownHandle(pi.hProcess);
  s.thread = win::ownHandle(pi.hThread);
  s.pid = pi.dwProcessId;
  return s;
}

platform::UniqueFd inheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // CREATE_ALWAYS truncates any old file. The sharing flags let the test read the file while the
  // child writes it.
  return win::ownHandle(::CreateFileW(fsPath(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                      CREATE_ALWAYS, 0, nullptr));
}

}  // namespace

TempDir::TempDir() {
  std::string base = platform::envValue("TMPDIR");
  // TEMP is used when TMPDIR is unset or empty.
  if (base.empty()) base = platform::envValue("TEMP");
  base::Result<std::string> dir = platform::makeTempDir(base, "drovik-test-");
  if (!dir) throw std::runtime_error(dir.error().text());
  path_ = *dir;
}

// Removal errors are discarded.
TempDir::~TempDir() { (void)platform::removeAll(path_); }

void makeDir(const std::string& path, unsigned mode) {
  // makeDirs's result counts as true only on an error, which fails the test with the path.
  ASSERT_FALSE(platform::makeDirs(path, mode)) << "cannot create " << path;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  ASSERT_FALSE(platform::makeDirs(platform::pathDir(path), 0755));
  ASSERT_FALSE(platform::writeFile(path, content, mode)) << "cannot write " << path;
}

bool pathExists(const std::string& path) { return platform::statPath(path, false).ok(); }

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  // Both streams go to files: the simplest way to read two outputs without threads.
  TempDir tmp;
  ProcessResult result;
  win::Spawned s;
  {
    // The parent's copies of these handles close at the end of this block, so only the child holds
    // them while it runs.
    platform::UniqueFd out = inheritableFile(tmp / "out");
    platform::UniqueFd err = inheritableFile(tmp / "err");
    try {
      s = start(argv, opts, win::handleOf(out), win::handleOf(err));
    } catch (const std::exception& e) {
      // A spawn failure comes back as exitCode -1 with the reason in err, as on POSIX.
      result.err = e.what();
      return result;
    }
  }
  // For example, the 60 s default gives 60000 ms.
  const DWORD ms = static_cast<DWORD>(std::chrono::milliseconds(opts.timeout).count());
  const bool timedOut = ::WaitForSingleObject(win::handleOf(s.process), ms) == WAIT_TIMEOUT;
  // TerminateProcess does not wait for the process to end, so the handle is waited on before the
  // exit code is read.
  if (timedOut) {
    ::TerminateProcess(win::handleOf(s.process), 1);
    ::WaitForSingleObject(win::handleOf(s.process), INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(win::handleOf(s.process), &code);
  // After a timeout, exitCode stays -1; otherwise it is the raw exit code.
  if (!timedOut) result.exitCode = static_cast<int>(code);
  // The files are read only after the process has ended, so they hold all of its output.
  result.out = readFileOrDie(tmp / "out");
  result.err = readFileOrDie(tmp / "err");
  return result;
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts) {
  platform::UniqueFd out = inheritableFile(dir_ / "out");
  platform::UniqueFd err = inheritableFile(dir_ / "err");
  win::Spawned s = start(argv, opts, win::handleOf(out), win::handleOf(err));
  pid_ = static_cast<int>(s.pid);
  // The raw process handle is kept in process_ and closed by the destructor. The thread handle
  // closes when s goes.
  process_ = reinterpret_cast<void*>(s.process.release());
}

Background::~Background() {
  // kill blocks until the process has ended and marks it reaped before the handle is closed.
  if (!reaped_) kill();
  if (process_ != nullptr) ::CloseHandle(static_cast<HANDLE>(process_));
}

void Background::kill() {
  if (reaped_) return;
  ::TerminateProcess(static_cast<HANDLE>(process_), 1);
  ::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  // Records the exit code, which is 1 after TerminateProcess, and sets reaped_.
  running();
}

bool Background::running() {
  if (reaped_) return false;
  // A zero timeout only tests the handle; a signalled handle means the process has exited.
  if (::WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    status_ = static_cast<int>(code);
    reaped_ = true;
  }
  return !reaped_;
}

int Background::wait(std::chrono::milliseconds timeout) {
  waitUntil([&] { return !running(); }, timeout);
  // The raw exit code is returned, including the 1 from kill(). On POSIX a killed process yields
  // -1.
  return reaped_ ? status_ : -1;
}

int freePort() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::getEnv(name_)) {
  set(value);
}

// Both copies: the system's (what platform::getEnv and child processes see) and the C runtime's
// (what tzset and getenv read).
void ScopedEnv::set(const std::optional<std::string>& value) {
  const std::wstring n = *win::widen(name_);
  const std::wstring v = value ? *win::widen(*value) : L"";
  ::SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
  ::_wputenv_s(n.c_str(), v.c_str());
}

// Restoring nullopt removes the variable from both copies.
ScopedEnv::~ScopedEnv() { set(old_); }

}  // namespace drovik::testing
