/*
 * Loads program descriptors from one directory. LoadDir lists it and reads each "*.worker.json"
 * file up to kMaxDescriptorBytes, then decodes it with decodeDescriptor. It keeps those with exec,
 * impleMethod and a non-empty taskTypes, keyed by the file name without the suffix. Every problem
 * becomes a warning, and that file is skipped.
 */
#include <string_view>

#include "base/format.h"
#include "base/utf8.h"
#include "meta/meta.h"
#include "platform/platform.h"

namespace drovik::meta {
namespace {

constexpr std::string_view kSuffix = ".worker.json";

}  // namespace

base::Result<Meta> decodeDescriptor(std::string_view text) {
  base::Result<base::Json> json = base::parseJson(text);
  if (!json) return json.error();
  Meta m;
  if (base::Error err = base::readObject(*json, m)) return err;
  return m;
}

bool isDescriptorFileName(std::string_view name) { return name.ends_with(kSuffix); }

LoadResult LoadDir(const std::string& dir) {
  LoadResult out;
  base::Result<std::vector<platform::DirEntry>> entries = platform::listDir(dir);
  if (!entries) {
    out.warnings.push_back(base::format("读取本机程序目录失败: %v", entries.error()));
    return out;
  }
  // Set only once the listing succeeded: an absent map means the directory was unreadable, an
  // empty one that no descriptor was valid.
  out.programs.emplace();
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir || !isDescriptorFileName(e.name)) continue;
    base::Result<std::string> text =
        platform::readFile(platform::pathJoin(dir, e.name), kMaxDescriptorBytes);
    if (!text) {
      out.warnings.push_back(base::format("%s: %v", e.name, text.error()));
      continue;
    }
    base::Result<Meta> m = decodeDescriptor(*text);
    if (!m) {
      out.warnings.push_back(base::format("%s: %v", e.name, m.error()));
      continue;
    }
    if (base::trimSpace(m->Exec).empty() || base::trimSpace(m->ImpleMethod).empty() ||
        !m->TaskTypes || m->TaskTypes->empty()) {
      out.warnings.push_back(base::format("%s: %v", e.name, "需要 exec、taskTypes 和 impleMethod"));
      continue;
    }
    // The key comes from the file name and overrides any "key" in the JSON: "ocr.worker.json"
    // gives "ocr".
    m->Key = e.name.substr(0, e.name.size() - kSuffix.size());
    (*out.programs)[m->Key] = std::move(*m);
  }
  return out;
}

}  // namespace drovik::meta
