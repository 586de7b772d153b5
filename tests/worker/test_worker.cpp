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
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

// In sanitizer builds, no leak check as this program exits: the check clones the process, command
// line and all, while it scans, and tests that count worker processes by their command line would
// see a second worker. What this test program leaks is of no interest.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

// A file-system path from UTF-8 text (a plain narrow string is the ANSI code page on Windows).
std::filesystem::path u8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = drovik::platform::commandLineArguments(argc, argv);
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
    std::ofstream f(u8(dump + ".tmp"), std::ios::binary);
    for (const auto& a : args) f << "arg " << a << "\n";
    if (auto cwd = drovik::platform::currentDir()) f << "cwd " << *cwd << "\n";
#ifdef _WIN32
    STARTUPINFOW si{};
    ::GetStartupInfoW(&si);
    f << "show " << ((si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : -1) << "\n";
    f << "stdin "
      << (::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR ? "tty" : "other")
      << "\n";
#else
    f << "stdin " << (::isatty(0) ? "tty" : "other") << "\n";
    f << "pgid " << ::getpgrp() << " pid " << ::getpid() << "\n";
#endif
    for (const std::string& e : drovik::platform::environment()) f << "env " << e << "\n";
    f.close();
    std::error_code ec;
    std::filesystem::rename(u8(dump + ".tmp"), u8(dump), ec);
  }
  const std::string recordBase =
      record.empty() ? "" : record + "/" + std::to_string(drovik::platform::processId());
  if (!recordBase.empty()) std::ofstream(u8(recordBase + ".start")).close();
  const auto finish = [&](int status) {
    if (!recordBase.empty()) std::ofstream(u8(recordBase + ".end")).close();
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
#ifndef _WIN32
  if (holdPipe >= 0 && ::fork() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(holdPipe));
    _exit(0);
  }
#else
  (void)holdPipe;  // no fork here
#endif
  const std::optional<std::string> drainFile = drovik::platform::getEnv("VELKOR_DRAIN_FILE");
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
    if (!ignoreDrain && drainFile && drovik::platform::statPath(*drainFile).ok()) {
      std::printf("drained\n");
      return finish(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tick >= 0 && tick < 50 ? tick : 50));
  }
}
