/*
 * Parses JSON text through nlohmann's Json and reads typed fields out of parsed objects. parseJson
 * needs the whole text to be one value, while parseFirstJsonValue stops after the first one and
 * FirstValueScanner finds where it ends incrementally, without parsing. ObjectReader keeps the
 * first error it meets; every read method then returns at once, so reads can be chained and
 * error() checked once at the end. Type mismatches produce messages naming the JSON type, the
 * record type and the field.
 */
#include "base/json_read.h"

#include <cstring>

#include <limits>
#include <sstream>

#include "base/format.h"
#include "base/utf8.h"

namespace drovik::base {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful text.
std::string cleanParseMessage(const std::string& what) {
  const size_t close = what.find("] ");
  // Only a message that starts with '[' and contains "] " is trimmed; any other text is returned
  // whole.
  if (!what.empty() && what[0] == '[' && close != std::string::npos) return what.substr(close + 2);
  return what;
}

Error bomError() { return Error("invalid character '\xC3\xAF' looking for beginning of value"); }

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // Text starting with kByteOrderMark is refused with a fixed message before nlohmann sees it.
  if (text.starts_with(kByteOrderMark)) return bomError();
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(cleanParseMessage(e.what()));
  }
}

Result<Json> parseFirstJsonValue(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return bomError();
  try {
    // Reading from a stream stops after the first complete value.
    std::istringstream in{std::string(text)};
    Json out;
    in >> out;
    return out;
  } catch (const Json::exception& e) {
    return Error(cleanParseMessage(e.what()));
  }
}

// Tracks the first value across calls: started_ once a non-blank byte is seen, depth_ for open
// brackets, inString_ and escape_ inside strings. Bytes after the end are not looked at.
bool FirstValueScanner::feed(std::string_view piece) {
  size_t i = 0;
  for (; i < piece.size() && !done_; ++i) {
    const char c = piece[i];
    if (inString_) {
      if (!escape_) {
        // Most of a reply is text inside strings: skip to the next quote or backslash.
        const char* at = piece.data() + i;
        const size_t rest = piece.size() - i;
        const void* quote = std::memchr(at, '"', rest);
        const size_t toQuote =
            quote ? static_cast<size_t>(static_cast<const char*>(quote) - at) : rest;
        const void* backslash = std::memchr(at, '\\', toQuote);
        const size_t skip =
            backslash ? static_cast<size_t>(static_cast<const char*>(backslash) - at) : toQuote;
        // No quote or backslash remains, so the rest of the piece is string content and the whole
        // piece counts as fed.
        if (skip == rest) break;
        i += skip;
      }
      const char s = piece[i];
      if (escape_) {
        escape_ = false;
      } else if (s == '\\') {
        escape_ = true;
      } else if (s == '"') {
        inString_ = false;
        // A closing quote at depth 0 ends a top-level string value.
        done_ = depth_ == 0;
      }
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!started_) {
      if (space) continue;
      started_ = true;
    } else if (depth_ == 0) {
      // After a number or literal at the top: white space or a bracket ends it.
      if (space || c == '{' || c == '[' || c == '}' || c == ']' || c == '"' || c == ',') {
        // The delimiter is counted as fed: "12 " feeds 3 bytes.
        done_ = true;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (depth_ <= 1) done_ = true;  // the value ends (or a stray bracket: the parser says so)
      if (depth_ > 0) --depth_;
    }
  }
  fed_ += done_ ? i : piece.size();  // once done, `i` is one past the byte that ended the value
  return done_;
}

std::string_view jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      // Every numeric kind maps here, as does any type not listed.
      return "number";
  }
}

Error jsonTypeError(const Json& v, std::string_view type) {
  return errorf("json: cannot unmarshal %s into value of type %s", jsonTypeName(v), type);
}

// A null value leaves obj_ unset, so every read finds nothing and leaves its output untouched
// without an error.
ObjectReader::ObjectReader(const Json& value, std::string_view type) : type_(type) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    err_ = jsonTypeError(value, type);
  }
}

const Json* ObjectReader::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  // Every key is matched on its own, and keys are applied in input order: of several keys that
  // name the same field (differing only in letter case) the last one wins.
  const Json* found = nullptr;
  // Folded once here, then compared with each key; a later null duplicate hides an earlier value,
  // so {"Name":"a","name":null} reads as absent.
  const std::string want = foldKey(key);
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (it.key() == key || foldKeyEquals(it.key(), want)) found = &it.value();
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

Error ObjectReader::typeError(const Json& v, std::string_view key, std::string_view want) const {
  std::string what(jsonTypeName(v));
  // Numbers carry their text, as in "number 1.5".
  if (v.is_number()) what = "number " + v.dump();
  return errorf("json: cannot unmarshal %s into field %s.%s of type %s", what, type_, key, want);
}

ObjectReader& ObjectReader::str(std::string_view key, std::string& out) {
  if (err_) return *this;
  if (const Json* v = find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      err_ = typeError(*v, key, "string");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::i64(std::string_view key, int64_t& out) {
  if (err_) return *this;
  if (const Json* v = find(key)) {
    // nlohmann stores non-negative integers as unsigned, so those go to the next branch, which
    // accepts them up to INT64_MAX; floats and larger values fail.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      err_ = typeError(*v, key, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::boolean(std::string_view key, bool& out) {
  if (err_) return *this;
  if (const Json* v = find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      err_ = typeError(*v, key, "bool");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::strList(std::string_view key,
                                    std::optional<std::vector<std::string>>& out) {
  if (err_) return *this;
  if (const Json* v = find(key)) {
    if (!v->is_array()) {
      err_ = typeError(*v, key, "[]string");
      return *this;
    }
    // On any error `out` keeps its old value, since the list is assigned only after every item
    // checks out.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& item : *v) {
      // A null element becomes an empty string; a wrong-typed element is reported under the
      // field's key, not its index.
      if (item.is_null()) {
        list.emplace_back();
      } else if (item.is_string()) {
        list.push_back(item.get<std::string>());
      } else {
        err_ = typeError(item, key, "string");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

ObjectReader& ObjectReader::strMap(std::string_view key,
                                   std::optional<std::map<std::string, std::string>>& out) {
  if (err_) return *this;
  if (const Json* v = find(key)) {
    if (!v->is_object()) {
      err_ = typeError(*v, key, "map[string]string");
      return *this;
    }
    std::map<std::string, std::string> map;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_null()) {
        // A null value keeps its key, mapped to an empty string.
        map[it.key()];
      } else if (it.value().is_string()) {
        map[it.key()] = it.value().get<std::string>();
      } else {
        err_ = typeError(it.value(), key, "string");
        return *this;
      }
    }
    out = std::move(map);
  }
  return *this;
}

}  // namespace drovik::base
