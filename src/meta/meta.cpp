#include "meta/meta.h"

#include "base/duration.h"

namespace drovik::meta {

std::chrono::nanoseconds Meta::Delay() const {
  using namespace std::chrono_literals;
  const auto d = base::parseDuration(RestartDelay);
  if (!d || *d < 1s) return 5s;
  return *d;
}

void writeFields(base::JsonWriter& w, const Program& p) {
  w.key("key").string(p.Key);
  w.key("taskTypes").stringList(p.TaskTypes);
  w.key("impleMethod").string(p.ImpleMethod);
}

void write(base::JsonWriter& w, const Program& p) {
  w.beginObject();
  writeFields(w, p);
  w.endObject();
}

void write(base::JsonWriter& w, const Meta& m) {
  w.beginObject();
  writeFields(w, static_cast<const Program&>(m));
  w.key("exec").string(m.Exec);
  w.key("args").stringList(m.Args);
  w.key("env").stringMap(m.Env);
  w.key("restartDelay").string(m.RestartDelay);
  w.endObject();
}

void readFields(base::ObjectReader& r, Program& p) {
  r.str("key", p.Key).strList("taskTypes", p.TaskTypes).str("impleMethod", p.ImpleMethod);
}

void readFields(base::ObjectReader& r, Meta& m) {
  readFields(r, static_cast<Program&>(m));
  r.str("exec", m.Exec).strList("args", m.Args).strMap("env", m.Env);
  r.str("restartDelay", m.RestartDelay);
}

}  // namespace drovik::meta
