/*
 * Implements the shared test-support API with POSIX calls: temporary directories through mkdtemp,
 * files through std::filesystem and chmod, child processes through posix_spawn, and process
 * listing through /proc. runProcess and Background both take their environment from buildEnv and
 * build char* arrays that point into local string copies, then spawn with standard input on
 * /dev/null. runProcess reads both output streams through pipes until they close and then reaps
 * the child. Background sends its output to files in its own TempDir and tracks reaping in reaped_
 * and status_. ScopedEnv records the old value before it changes a variable, so its destructor can
 * put that value back.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/process.h"

namespace drovik::testing {

TempDir::TempDir() {
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/drovik-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  // canonical resolves any symlink in the TMPDIR prefix, so path() is the real path of the new
  // directory.
  path_ = std::filesystem::canonical(p).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first, so that tests that take permissions away clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Errors go to ec and end the walk instead of throwing. Adding owner rwx to each entry lets
    // remove_all enter and delete inside directories a test made read-only.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The iterator does not visit the root itself, so it gets the same treatment here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void makeDir(const std::string& path, unsigned mode) {
  // create_directories throws on failure. chmod sets the mode only on the last component; the
  // parents keep their default permissions.
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), mode);
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE in a void function marks the test failed and returns early, so nothing is written
  // or chmod-ed.
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f << content;
  f.close();
  ::chmod(path.c_str(), mode);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  std::vector<std::string> envStrings = buildEnv(opts);
  std::vector<char*> envp;
  // envp and argvp point into envStrings and args, which must outlive the posix_spawn call.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these pipe ends out of the child. The copies dup2 places on fds 1 and 2 do not
  // carry the flag, so only those copies are inherited.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Without a cwd the child inherits this process's working directory.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = 0;
  // posix_spawn does no PATH search, so args[0] must be a path. rc is an errno value, not -1.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argvp.data(), envp.data());
  // The parent closes its write ends right after the spawn; otherwise the reads below would never
  // see end of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // A spawn failure returns exitCode -1 with the reason in err, instead of throwing.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // Both pipes are polled together, so a child that fills one pipe while the other stays empty
  // cannot stall the reader.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass. For example, a 60 s timeout with 59.5 s spent
    // leaves a 500 ms poll.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // EINTR just goes round the loop again. Any other poll error stops reading and goes straight
    // to reaping.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll ignores and this loop skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of file) or an error closes that stream. Hang-up also shows in revents
      // and ends up here.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // The child is killed only after a timeout. waitpid then blocks until it is gone, so no zombie
  // is left.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death or a timeout leaves exitCode at -1.
  if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts) {
  std::vector<std::string> envStrings = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dir_ is a member, so it has already been created before this body runs. out() and err() read
  // these files back.
  const std::string outPath = dir_ / "out", errPath = dir_ / "err";
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Throwing here means the destructor never runs; dir_, already constructed, is still removed.
  if (rc != 0) throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(rc));
  pid_ = pid;
}

Background::~Background() {
  // Skipped once running() or wait() has reaped the child, so a pid that has since been reused is
  // never signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool Background::running() {
  if (reaped_) return false;
  // With WNOHANG, waitpid returns 0 while the child runs. The one call that reaps it keeps the
  // exit status in status_.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Background::wait(std::chrono::milliseconds timeout) {
  waitUntil([&] { return !running(); }, timeout);
  // Still running after the timeout: returns -1 and leaves the process alive.
  if (!reaped_) return -1;
  // A child ended by a signal also yields -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Background::kill() { signal(SIGKILL); }

void Background::signal(int sig) const {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, sig);
}

void makeZip(const std::string& specJson, const std::string& out) {
  TempDir tmp;
  writeFile(tmp / "spec.json", specJson);
  // Debian's interpreter starts faster than a version manager's shim.
  std::vector<std::string> argv{"/usr/bin/python3"};
  // Falls back to a PATH lookup through env.
  if (!pathExists(argv[0])) argv = {"/usr/bin/env", "python3"};
  // make_zip.py gets the spec file and then the output path.
  argv.push_back(std::string(DROVIK_SOURCE_DIR) + "/tests/support/make_zip.py");
  argv.push_back(tmp / "spec.json");
  argv.push_back(out);
  const ProcessResult r = runProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port. getsockname reads it back, and closing the socket
  // releases the port for the caller.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<ProcessInfo> processesMatching(
    const std::function<bool(const std::vector<std::string>&)>& match) {
  std::vector<ProcessInfo> out;
  auto entries = platform::listDir("/proc");
  if (!entries) return out;
  for (const auto& entry : *entries) {
    // Only all-digit names under /proc are processes.
    if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end at any moment: a read that fails means it is gone.
    auto text = platform::readFile("/proc/" + entry.name + "/cmdline", 1 << 20);
    if (!text) continue;
    std::vector<std::string> argv;
    // Arguments in cmdline are NUL-terminated, so each piece that ends in a NUL becomes one
    // argument.
    for (size_t start = 0, nul; (nul = text->find('\0', start)) != std::string::npos;
         start = nul + 1) {
      argv.push_back(text->substr(start, nul - start));
    }
    // An empty cmdline gives an empty argv, which is never passed to match.
    if (argv.empty() || !match(argv)) continue;
    const int pid = std::stoi(entry.name);
    if (!platform::processAlive(pid)) continue;  // a zombie has ended
    out.push_back({pid, std::move(argv)});
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // A variable set to the empty string is recorded as set, so the destructor restores it instead
  // of removing it.
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace drovik::testing
