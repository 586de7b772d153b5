/*
 * Gives Meta its restart delay and writes Program and Meta as JSON objects through the shared
 * field tables.
 */
#include "meta/meta.h"

#include "base/duration.h"

namespace drovik::meta {

std::chrono::nanoseconds Meta::Delay() const {
  using namespace std::chrono_literals;
  const auto d = base::parseDuration(RestartDelay);
  if (!d || *d < 1s) return 5s;
  return *d;
}

void write(base::JsonWriter& w, const Program& p) { base::writeObject(w, p); }

void write(base::JsonWriter& w, const Meta& m) { base::writeObject(w, m); }

}  // namespace drovik::meta
