#pragma once

// Field tables: a record lists its JSON fields once, in order, with the rule for leaving a field
// out, and both the writer and the reader walk that one list.
//
// A record T has a table when Fields<T> is specialised (next to T) with
//   static constexpr std::string_view type;      // names T in read errors
//   template <class V, class F> static void each(V& v, F&& f);
// where each() calls f(key, member) or f(key, member, Omit::whenEmpty) for every field; `v` is
// const when writing. Members may be strings, integers, booleans, optional string lists and
// maps, enums (written through enumText(E), read through parseEnum(text, E&), found by
// argument-dependent lookup), records with a table, and shared pointers to such records. Records
// that are only ever written may also hold plain string lists and maps, times, and lists of
// records (shared ones written as null when absent).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace drovik::base {

// Whether a field is written when it holds its zero value (false, "", an empty or absent list or
// map, no record).
enum class Omit { never, whenEmpty };

template <class T>
struct Fields;

template <class T>
concept HasFields = requires {
  Fields<T>::type;
};

template <HasFields T>
void writeObject(JsonWriter& w, const T& v);
template <HasFields T>
Error readObject(const Json& j, T& v);

// Writes the fields a table lists as members of the object being written.
class FieldWriter {
 public:
  explicit FieldWriter(JsonWriter& w) : w_(w) {}

  void operator()(std::string_view key, const std::string& v, Omit omit = Omit::never) {
    if (omit == Omit::never || !v.empty()) w_.key(key).string(v);
  }
  void operator()(std::string_view key, int64_t v, Omit omit = Omit::never) {
    if (omit == Omit::never || v != 0) w_.key(key).integer(v);
  }
  void operator()(std::string_view key, bool v, Omit omit = Omit::never) {
    if (omit == Omit::never || v) w_.key(key).boolean(v);
  }
  void operator()(std::string_view key, const std::optional<std::vector<std::string>>& v,
                  Omit omit = Omit::never) {
    if (omit == Omit::never || (v && !v->empty())) w_.key(key).stringList(v);
  }
  void operator()(std::string_view key, const std::optional<std::map<std::string, std::string>>& v,
                  Omit omit = Omit::never) {
    if (omit == Omit::never || (v && !v->empty())) w_.key(key).stringMap(v);
  }
  void operator()(std::string_view key, const std::vector<std::string>& v, Omit = Omit::never) {
    w_.key(key).stringList(v);
  }
  void operator()(std::string_view key, const std::map<std::string, std::string>& v,
                  Omit = Omit::never) {
    w_.key(key).stringMap(v);
  }
  void operator()(std::string_view key, WallTime v, Omit = Omit::never) { w_.key(key).time(v); }
  template <class E>
  requires std::is_enum_v<E>
  void operator()(std::string_view key, E v, Omit = Omit::never) {
    w_.key(key).string(enumText(v));
  }
  template <HasFields T>
  void operator()(std::string_view key, const std::vector<T>& v, Omit = Omit::never) {
    w_.key(key).beginArray();
    for (const T& item : v) writeObject(w_, item);
    w_.endArray();
  }
  template <HasFields T>
  void operator()(std::string_view key, const std::shared_ptr<const std::vector<T>>& v,
                  Omit = Omit::never) {
    if (!v) {
      w_.key(key).null();
      return;
    }
    (*this)(key, *v);
  }
  template <HasFields T>
  void operator()(std::string_view key, const T& v, Omit = Omit::never) {
    w_.key(key);
    writeObject(w_, v);
  }
  template <HasFields T>
  void operator()(std::string_view key, const std::shared_ptr<const T>& v,
                  Omit omit = Omit::never) {
    if (!v) {
      if (omit == Omit::never) w_.key(key).null();
      return;
    }
    (*this)(key, *v);
  }

 private:
  JsonWriter& w_;
};

// Reads the fields a table lists from an object, with ObjectReader's rules.
class FieldReader {
 public:
  explicit FieldReader(ObjectReader& r) : r_(r) {}

  void operator()(std::string_view key, std::string& v, Omit = Omit::never) { r_.str(key, v); }
  void operator()(std::string_view key, int64_t& v, Omit = Omit::never) { r_.i64(key, v); }
  void operator()(std::string_view key, bool& v, Omit = Omit::never) { r_.boolean(key, v); }
  void operator()(std::string_view key, std::optional<std::vector<std::string>>& v,
                  Omit = Omit::never) {
    r_.strList(key, v);
  }
  void operator()(std::string_view key, std::optional<std::map<std::string, std::string>>& v,
                  Omit = Omit::never) {
    r_.strMap(key, v);
  }
  template <class E>
  requires std::is_enum_v<E>
  void operator()(std::string_view key, E& v, Omit = Omit::never) {
    std::string text;
    r_.str(key, text);
    if (r_.error() || text.empty()) return;  // missing: the zero value stays
    r_.custom(key, [&](const Json&) -> Error {
      if (parseEnum(text, v)) return {};
      return errorf("%s 取值无效: %q", key, text);
    });
  }
  template <HasFields T>
  void operator()(std::string_view key, T& v, Omit = Omit::never) {
    r_.custom(key, [&](const Json& j) { return readObject(j, v); });
  }
  template <HasFields T>
  void operator()(std::string_view key, std::shared_ptr<const T>& v, Omit = Omit::never) {
    r_.custom(key, [&](const Json& j) {
      auto value = std::make_shared<T>();
      Error err = readObject(j, *value);
      if (!err) v = std::move(value);
      return err;
    });
  }

 private:
  ObjectReader& r_;
};

// Writes `v` as a JSON object through its table.
template <HasFields T>
void writeObject(JsonWriter& w, const T& v) {
  w.beginObject();
  FieldWriter f(w);
  Fields<T>::each(v, f);
  w.endObject();
}

// Reads `v` from a JSON object (or null) through its table.
template <HasFields T>
Error readObject(const Json& j, T& v) {
  ObjectReader r(j, Fields<T>::type);
  FieldReader f(r);
  Fields<T>::each(v, f);
  return r.error();
}

}  // namespace drovik::base
