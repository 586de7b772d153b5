#pragma once

#include <sys/types.h>

#include <string>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace drovik::platform {

// A child created at its gate (gated_child.cpp); handed to the watcher (process.cpp) once open.
struct GatedChild::Impl {
  pid_t pid = -1;  // -1 once reaped
  std::string exec;
  std::string dir;
  UniqueFd gate;    // write end: one byte lets the child run; closing it ends the child
  UniqueFd report;  // read end of the child's close-on-exec report pipe
  UniqueFd out;     // read end of the child's joined output
  UniqueFd pidfd;
  bool opened = false;

  // Waits for the child to end and collects it.
  void reapNow();
  ~Impl();
};

}  // namespace drovik::platform
