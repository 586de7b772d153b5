#pragma once

#include <chrono>

#include "base/time.h"

namespace drovik::sup {

using SteadyTime = std::chrono::steady_clock::time_point;

// The supervisor's time: the steady clock for its rules (restart delays, the 30-second install
// retry, the 60-second drain, the 10-second tick) and the wall clock for what it shows. Tests
// replace it to run those rules in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const { return std::chrono::steady_clock::now(); }
  virtual base::WallTime wallNow() const { return std::chrono::system_clock::now(); }
};

// The system's clocks.
const Clock& systemClock();

// `t` + `delay`, or the end of time where that would overflow (a restart delay of centuries).
SteadyTime later(SteadyTime t, std::chrono::nanoseconds delay);

}  // namespace drovik::sup
