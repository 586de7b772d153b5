/*
 * Encodes JSON text by hand. appendJsonString turns a byte string into an escaped literal, copying
 * runs of unchanged bytes in one step. JsonWriter appends tokens to one growing buffer, with
 * beforeValue deciding before each value or key whether a comma is due. It keeps a stack with one
 * flag per open container, plus a flag saying a key was just written; begin calls push and end
 * calls pop, so they must pair up. The list and map helpers and jsonStringArray are built only
 * from these calls.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

namespace drovik::base {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // start of the pending run of bytes copied unchanged
  for (size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x80) {
      const DecodedRune d = decodeRune(s, pos);
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        pos += d.size;
        continue;
      }
      out.append(s.substr(start, pos - start));
      if (!d.valid) {
        out += "\\ufffd";
      } else {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      }
      pos += d.size;
      start = pos;
      continue;
    }
    // Printable ASCII other than the five escaped characters extends the run without copying.
    if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++pos;
      continue;
    }
    out.append(s.substr(start, pos - start));
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++pos;
    start = pos;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// A value right after key() takes no comma, because the key already wrote its colon. Otherwise the
// innermost flag says whether this is the first element. For example, for {"a":1,"b":2}, key a
// sees true, so no comma, and sets it false; value 1 follows a key; key b sees false and writes
// ','.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Ends write no comma and leave the parent's flag alone, since the parent was already marked
// non-first when this container began.
JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// A time goes through string(), so formatRfc3339's text is escaped like any other string.
JsonWriter& JsonWriter::time(WallTime t) { return string(formatRfc3339(t)); }

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return null();
  return stringList(*list);
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

JsonWriter& JsonWriter::stringMap(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return null();
  return stringMap(*map);
}

JsonWriter& JsonWriter::stringMap(const std::map<std::string, std::string>& map) {
  beginObject();
  for (const auto& [k, v] : map) key(k).string(v);
  return endObject();
}

std::string jsonStringArray(const std::vector<std::string_view>& items) {
  JsonWriter w;
  w.beginArray();
  for (auto s : items) w.string(s);
  w.endArray();
  return w.take();
}

}  // namespace drovik::base
