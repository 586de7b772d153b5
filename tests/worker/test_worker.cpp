// A small worker program for tests and the demo. It honours the drain file named by
// VELKOR_DRAIN_FILE (exits 0 once the file appears) and, on request:
//   --dump FILE         writes its arguments ("arg X" lines) and environment ("env K=V") to FILE
//   --print TEXT        writes TEXT and a line feed to standard output at start
//   --output N          writes N bytes ("x"s) to standard output at start
//   --exit-after MS     exits by itself after MS milliseconds...
//   --code C            ...with exit status C (default 0)
//   --ignore-drain      does not watch the drain file
//   --hold-pipe MS      leaves a child that keeps standard output open MS milliseconds after exit
//   --tick MS           writes "tick N" to standard output every MS milliseconds
//   --record DIR        creates DIR/PID.start at start and DIR/PID.end when it exits as asked
//                       (drained, or --exit-after), so a test can tell workers that were
//                       killed from workers that ended by themselves
//   --max-life S        exits by itself after S seconds in any case (default 600), so that a test
//                       that fails half-way never leaves it behind for long
// Unknown arguments (such as --name NAME) are ignored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dump, print;
  std::string record;
  long output = 0, exitAfter = -1, code = 0, holdPipe = -1, maxLife = 600, tick = -1;
  bool ignoreDrain = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--dump" && hasValue)
      dump = args[++i];
    else if (a == "--print" && hasValue)
      print = args[++i];
    else if (a == "--output" && hasValue)
      output = std::stol(args[++i]);
    else if (a == "--exit-after" && hasValue)
      exitAfter = std::stol(args[++i]);
    else if (a == "--code" && hasValue)
      code = std::stol(args[++i]);
    else if (a == "--hold-pipe" && hasValue)
      holdPipe = std::stol(args[++i]);
    else if (a == "--tick" && hasValue)
      tick = std::stol(args[++i]);
    else if (a == "--record" && hasValue)
      record = args[++i];
    else if (a == "--max-life" && hasValue)
      maxLife = std::stol(args[++i]);
    else if (a == "--ignore-drain")
      ignoreDrain = true;
  }
  if (!dump.empty()) {
    std::ofstream f(dump + ".tmp");
    for (const auto& a : args) f << "arg " << a << "\n";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) f << "cwd " << cwd << "\n";
    f << "stdin " << (::isatty(0) ? "tty" : "other") << "\n";
    f << "pgid " << ::getpgrp() << " pid " << ::getpid() << "\n";
    for (char** e = environ; *e != nullptr; ++e) f << "env " << *e << "\n";
    f.close();
    std::rename((dump + ".tmp").c_str(), dump.c_str());
  }
  const std::string recordBase = record.empty() ? "" : record + "/" + std::to_string(::getpid());
  if (!recordBase.empty()) std::ofstream(recordBase + ".start").close();
  const auto finish = [&](int status) {
    if (!recordBase.empty()) std::ofstream(recordBase + ".end").close();
    return status;
  };
  if (!print.empty()) std::printf("%s\n", print.c_str());
  if (output > 0) {
    std::string chunk(4096, 'x');
    for (long left = output; left > 0; left -= static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, static_cast<size_t>(std::min<long>(left, 4096)), stdout);
    }
  }
  std::fflush(stdout);
  if (holdPipe >= 0 && ::fork() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(holdPipe));
    _exit(0);
  }
  const char* drainFile = std::getenv("VELKOR_DRAIN_FILE");
  const auto start = std::chrono::steady_clock::now();
  auto nextTick = start;
  long ticks = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (exitAfter >= 0 && now - start >= std::chrono::milliseconds(exitAfter)) {
      return finish(static_cast<int>(code));
    }
    if (tick >= 0 && now >= nextTick) {
      std::printf("tick %ld\n", ++ticks);
      std::fflush(stdout);
      nextTick = now + std::chrono::milliseconds(tick);
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(maxLife)) return 0;
    struct stat st {};
    if (!ignoreDrain && drainFile != nullptr && ::stat(drainFile, &st) == 0) {
      std::printf("drained\n");
      return finish(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tick >= 0 && tick < 50 ? tick : 50));
  }
}
