#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drovik::testing {

// A fresh directory under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent directories; fails the test on error.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFileOrDie(const std::string& path);
void makeDir(const std::string& path, unsigned mode = 0755);
bool pathExists(const std::string& path);

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool cleanManagementEnv = true;  // remove the VELKOR_/DROVIK_/WORKER_ variables first
  std::chrono::seconds timeout{60};
};

// The environment of a process that `opts` starts: this process's, without the management
// variables when asked, with `opts.env` applied; "NAME=value" entries.
std::vector<std::string> buildEnv(const RunOptions& opts);

// Runs `argv` (argv[0] is the program path) and waits for it, capturing both output streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The built drovik executable.
std::string drovikBinary();

// Polls `cond` every `every` until it is true or `timeout` passes; returns the last result.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

// A process running in the background with its output going to files. Killed (SIGKILL) and
// reaped when the object goes, if it is still running.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  // Ends the process at once (SIGKILL; TerminateProcess on Windows), as a crash would.
  void kill();
  std::string out() const;
  std::string err() const;
  // Polls the output (standard output and error together) until it contains `needle`.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits for the exit; returns the exit status, or -1 when killed by a signal or still running
  // after `timeout`.
  int wait(std::chrono::milliseconds timeout);
  bool running();
#ifndef _WIN32
  void signal(int sig) const;
#endif

 private:
  TempDir dir_;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
#ifdef _WIN32
  void* process_ = nullptr;  // the process's HANDLE
#endif
};

// Builds a ZIP archive at `out` with Python's zipfile from a JSON spec (see make_zip.py).
void makeZip(const std::string& specJson, const std::string& out);

// Live (not zombie) processes whose command line (argv) satisfies `match`: pid and argv.
struct ProcessInfo {
  int pid;
  std::vector<std::string> argv;
};
std::vector<ProcessInfo> processesMatching(
    const std::function<bool(const std::vector<std::string>&)>& match);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Sets an environment variable for the duration of a scope; restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
#ifdef _WIN32
  void set(const std::optional<std::string>& value);
#endif
};

}  // namespace drovik::testing
