/*
 * Parses the text of a device's .env.local line by line into a key-to-value map, stopping at the
 * first malformed line with an error carrying its line number, counted from 1. validKey checks
 * each key. A quoted value is cut at the last matching quote and taken literally, while an
 * unquoted one is cut before a " #" comment.
 */
#include "cli/env_file.h"

#include "base/format.h"
#include "base/utf8.h"

namespace drovik::cli {
namespace {

// A key must be an identifier: a letter or underscore, then letters, digits or underscores. "9A"
// and "A-B" are refused.
bool validKey(std::string_view key) {
  if (key.empty()) return false;
  const auto head = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!head(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

base::Result<EnvMap> parseDeviceEnv(std::string_view raw) {
  if (raw.starts_with(base::kByteOrderMark)) raw.remove_prefix(base::kByteOrderMark.size());
  EnvMap out;
  int64_t number = 0;
  size_t pos = 0;
  // "<=" lets the text after the last newline be read too. A text ending in "\n" yields one last
  // empty line, which is skipped, and pos then passes the end.
  while (pos <= raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = base::trimSpace(raw.substr(pos, end - pos));
    pos = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::errorf("第 %d 行需要 KEY=VALUE", number);
    const std::string_view key = base::trimSpace(line.substr(0, eq));
    if (!validKey(key)) return base::errorf("第 %d 行需要 KEY=VALUE", number);
    std::string_view value = base::trimSpace(line.substr(eq + 1));

    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      // rfind takes the last matching quote, so "'a'b'" gives a'b, and close == 0 means only the
      // opening quote exists. Example: "x y" # note gives close 4, after "# note", value x y.
      const size_t close = value.rfind(value[0]);
      if (close == 0) return base::errorf("第 %d 行引号未闭合", number);
      const std::string_view after = base::trimSpace(value.substr(close + 1));
      if (!after.empty() && after[0] != '#') {
        return base::errorf("第 %d 行引号后有多余字符", number);
      }
      value = value.substr(1, close - 1);
    } else if (const size_t comment = value.find(" #"); comment != std::string_view::npos) {
      value = base::trimSpace(value.substr(0, comment));
    }
    // A key given again overwrites its earlier value.
    out[std::string(key)] = std::string(value);
  }
  return out;
}

}  // namespace drovik::cli
