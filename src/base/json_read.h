#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drovik::base {

// Objects keep their keys in input order, which decides which of two keys that differ only in
// letter case wins (the later one).
using Json = nlohmann::ordered_json;

// Parses `text`, which must hold exactly one JSON value with optional white space around it. A
// byte order mark is an error, as any other character before the value.
Result<Json> parseJson(std::string_view text);

// Parses the first JSON value of `text`; whatever follows it is not examined.
Result<Json> parseFirstJsonValue(std::string_view text);

// Finds where the first JSON value of a text that arrives in pieces ends, without parsing it, so
// that a reader can stop at the end of the value instead of waiting for the end of the stream.
// It tracks only strings and brackets: a malformed value is for the parser to report.
class FirstValueScanner {
 public:
  // Feeds the next piece; returns whether the first value is complete. A value that is not an
  // object, array or string completes at the first white space or bracket after it.
  bool feed(std::string_view piece);
  bool complete() const { return done_; }
  // Once complete: how many of the bytes fed it took to tell, counting the byte that ended a
  // number or literal.
  size_t end() const { return fed_; }

 private:
  size_t depth_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escape_ = false;
  bool done_ = false;
  size_t fed_ = 0;  // bytes fed, up to the end once complete
};

// Reads the fields of one JSON object into a record, with this system's lenient rules: a key
// matches a field exactly or without regard to letter case (the last such key wins); a
// missing key or null leaves the field as it is (its zero value); unknown keys are ignored; a value
// of the wrong type is an error, as is a fraction or an out-of-range number for an integer.
// The first error is kept and later reads do nothing; check error() at the end.
class ObjectReader {
 public:
  // `value` must be an object or null (null reads as an object without keys); `type` names the
  // record in error texts.
  ObjectReader(const Json& value, std::string_view type);

  ObjectReader& str(std::string_view key, std::string& out);
  ObjectReader& i64(std::string_view key, int64_t& out);
  ObjectReader& boolean(std::string_view key, bool& out);
  // A list or map that is missing or null stays unset (written back as null).
  ObjectReader& strList(std::string_view key, std::optional<std::vector<std::string>>& out);
  ObjectReader& strMap(std::string_view key,
                       std::optional<std::map<std::string, std::string>>& out);
  // Any other value: `read(const Json&) -> Error` is called with the non-null value.
  template <class F>
  ObjectReader& custom(std::string_view key, F read) {
    if (err_) return *this;
    if (const Json* v = find(key)) err_ = read(*v);
    return *this;
  }

  Error error() const { return err_; }

 private:
  // The value for `key`, or nullptr when it is missing or null.
  const Json* find(std::string_view key) const;
  Error typeError(const Json& v, std::string_view key, std::string_view want) const;

  const Json* obj_ = nullptr;
  std::string type_;
  Error err_;
};

// Names a JSON value's type as error texts do: string, number, bool, array, object, null.
std::string_view jsonTypeName(const Json& v);

// The error for a value that cannot be decoded into a record or list of `type`.
Error jsonTypeError(const Json& v, std::string_view type);

}  // namespace drovik::base
