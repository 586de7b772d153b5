#pragma once

#include <string>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/windows/win_util.h"

namespace drovik::platform {

// A child created suspended (gated_child.cpp); handed to the watcher (process.cpp) once open.
struct GatedChild::Impl {
  DWORD pid = 0;
  UniqueFd process;
  UniqueFd thread;  // the suspended main thread: resuming it opens the gate
  UniqueFd job;     // kill-on-close until the gate opens, so that a dying daemon leaves nothing
  UniqueFd out;     // reading end of the child's joined output (overlapped named pipe)
  bool opened = false;

  ~Impl();
};

}  // namespace drovik::platform
