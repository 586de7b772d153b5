#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace drovik::meta {

// A program descriptor file larger than this is refused with a warning.
inline constexpr size_t kMaxDescriptorBytes = 1 << 20;

// The identity of a program as announced in the device report.
struct Program {
  std::string Key;
  std::optional<std::vector<std::string>> TaskTypes;
  std::string ImpleMethod;

  bool operator==(const Program&) const = default;
};

// A full program descriptor: what to run for the task types and method of its Program.
struct Meta : Program {
  std::string Exec;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Env;
  std::string RestartDelay;

  // The restart delay: RestartDelay parsed as a duration; 5 seconds when it does not parse or is
  // below 1 second.
  std::chrono::nanoseconds Delay() const;
};

// Members in field order (the tables below); absent lists and maps as null.
void write(base::JsonWriter& w, const Program& p);
void write(base::JsonWriter& w, const Meta& m);

// Descriptor programs by key, and the warnings met while loading them.
struct LoadResult {
  std::optional<std::map<std::string, Meta>> programs;  // absent when the directory was unreadable
  std::vector<std::string> warnings;
};

// Decodes one descriptor file's text: one JSON object read into a Meta.
base::Result<Meta> decodeDescriptor(std::string_view text);

// Whether a file name is a descriptor's: it ends in ".worker.json" (letter case matters).
bool isDescriptorFileName(std::string_view name);

// Loads every "*.worker.json" descriptor of `dir`. Never fails as a whole: an unreadable directory
// gives no programs and one warning; a bad descriptor gives a warning and is skipped.
LoadResult LoadDir(const std::string& dir);

}  // namespace drovik::meta

namespace drovik::base {

template <>
struct Fields<meta::Program> {
  static constexpr std::string_view type = "meta.Program";
  template <class P, class F>
  static void each(P& v, F&& f) {  // P: Program or Meta
    f("key", v.Key);
    f("taskTypes", v.TaskTypes);
    f("impleMethod", v.ImpleMethod);
  }
};

template <>
struct Fields<meta::Meta> {
  static constexpr std::string_view type = "meta.Meta";
  template <class M, class F>
  static void each(M& v, F&& f) {
    Fields<meta::Program>::each(v, f);
    f("exec", v.Exec);
    f("args", v.Args);
    f("env", v.Env);
    f("restartDelay", v.RestartDelay);
  }
};

}  // namespace drovik::base
