#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace drovik::base {

// Appends `s` as a JSON string literal with this system's escapes: \" \\ \b \f \n \r \t, other
// controls as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and every byte
// that is not valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Writes compact JSON (no white space between tokens). The caller supplies keys in the order
// they must appear; commas are placed automatically.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // RFC 3339 string; the zero time as 0001-01-01T00:00:00Z.
  JsonWriter& time(WallTime t);
  // An already encoded JSON value, inserted as it stands.
  JsonWriter& raw(std::string_view json);

  // A list never set is null, a set list with no elements is [].
  JsonWriter& stringList(const std::optional<std::vector<std::string>>& list);
  JsonWriter& stringList(const std::vector<std::string>& list);
  // A map never set is null; keys in ascending byte order.
  JsonWriter& stringMap(const std::optional<std::map<std::string, std::string>>& map);
  JsonWriter& stringMap(const std::map<std::string, std::string>& map);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// The compact JSON text of a record, through the write(JsonWriter&, const T&) found for T.
template <class T>
std::string toJson(const T& v) {
  JsonWriter w;
  write(w, v);
  return w.take();
}

// Compact JSON text of an array of strings, e.g. ["s1","pkg","1.2.3"]: the composite keys.
std::string jsonStringArray(const std::vector<std::string_view>& items);

}  // namespace drovik::base
