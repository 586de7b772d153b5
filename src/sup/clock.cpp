#include "sup/clock.h"

namespace drovik::sup {

// Shares one system Clock instance and adds delays to steady time points without overflow.
const Clock& systemClock() {
  static const Clock clock;
  return clock;
}

SteadyTime later(SteadyTime t, std::chrono::nanoseconds delay) {
  const auto room = SteadyTime::max() - t;
  // Saturates: a delay at least as long as the remaining room yields SteadyTime::max() instead of
  // wrapping.
  if (delay >= room) return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(delay);
}

}  // namespace drovik::sup
