// Unpacking release archives under strict rules on names, types, sizes and letter case.
#include "sup/unpack.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/case_fold.h"
#include "base/format.h"
#include "base/json_read.h"
#include "platform/platform.h"
#include "sup/packages.h"
#include "sup/zip_reader.h"

namespace drovik::sup {
namespace {

// Host codes of "version made by" whose external attributes this system reads.
constexpr uint8_t kHostMsDos = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostVfat = 11;
constexpr uint8_t kHostVfatAlt = 14;
constexpr uint8_t kHostMacOs = 19;
constexpr uint32_t kDosDirectory = 0x10;

enum class EntryType { kRegular, kDirectory, kOther };

struct EntryInfo {
  EntryType type = EntryType::kRegular;
  bool executable = false;
};

EntryInfo entryInfo(const ZipEntry& e) {
  EntryInfo info;
  if (e.host == kHostUnix || e.host == kHostMacOs) {
    const uint32_t mode = e.externalAttributes >> 16;
    switch (mode & 0170000) {
      case 0040000:
        info.type = EntryType::kDirectory;
        break;
      case 0100000:
      case 0:  // no type recorded: a plain file
        info.type = EntryType::kRegular;
        break;
      default:  // link, device, pipe, socket
        info.type = EntryType::kOther;
        break;
    }
    info.executable = (mode & 0111) != 0;
  } else if (e.host == kHostMsDos || e.host == kHostVfat || e.host == kHostVfatAlt) {
    if (e.externalAttributes & kDosDirectory) info.type = EntryType::kDirectory;
  }
  if (!e.name.empty() && e.name.back() == '/') info.type = EntryType::kDirectory;
  return info;
}

// The names seen so far, as a tree of path elements keyed by their case-folded form: a name
// costs the bytes of its new elements only, and an element spelled one way and then another is
// found at the first element where they differ.
class NameTree {
 public:
  using Id = uint32_t;
  static constexpr Id kRoot = 0;

  // Adds the elements of `name`; returns the node of each element, root first, or nothing when
  // an element (the name itself or a parent) was seen before in other letter case.
  std::optional<std::vector<Id>> add(std::string_view name) {
    std::vector<Id> path;
    Id parent = kRoot;
    for (size_t start = 0;;) {
      const size_t slash = name.find('/', start);
      const std::string_view element = name.substr(start, slash - start);
      const auto [it, added] =
          children_.try_emplace({parent, base::foldCase(element)}, static_cast<Id>(nodes_.size()));
      if (added) {
        nodes_.push_back(Node{std::string(element)});
      } else if (nodes_[it->second].spelled != element) {
        return std::nullopt;
      }
      parent = it->second;
      path.push_back(parent);
      if (slash == std::string_view::npos) return path;
      start = slash + 1;
    }
  }

  struct Node {
    std::string spelled;
    bool file = false;     // an earlier entry's file goes here
    bool created = false;  // created as a directory
  };
  Node& node(Id id) { return nodes_[id]; }

 private:
  std::map<std::pair<Id, std::string>, Id> children_;
  std::vector<Node> nodes_{Node{}};
};

// Number of elements of a name: one more than its slashes.
size_t depth(std::string_view name) { return 1 + std::count(name.begin(), name.end(), '/'); }

// One file to extract.
struct Job {
  const ZipEntry* entry;
  std::string target;
  unsigned perm;
};

// Extracts one entry into a new file. The copy stops one byte past the declared size, so content
// longer than declared is found without reading it all.
base::Error unpackFile(const platform::File& archive, uint64_t archiveSize, const Job& job,
                       std::string& buf) {
  base::Result<ZipEntryReader> in = ZipEntryReader::open(archive, archiveSize, *job.entry);
  if (!in) return in.error();
  base::Result<platform::File> out = platform::File::create(job.target, job.perm, true);
  if (!out) return out.error();
  const uint64_t limit = job.entry->size + 1;
  uint64_t copied = 0;
  base::Error copyErr;
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - copied, buf.size()));
    base::Result<size_t> n = in->read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if ((copyErr = out->write(std::string_view(buf.data(), *n)).second)) break;
    copied += *n;
  }
  base::Error closeErr = out->close();
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  if (copied != job.entry->size) return base::Error("ZIP 文件长度不符");
  return {};
}

std::string nativePath(std::string_view dest, std::string_view name) {
  return platform::pathJoin(dest, name);  // "/" is this host's separator
}

// The path of the first `n` elements of `name`.
std::string_view prefix(std::string_view name, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    end = name.find('/', i == 0 ? 0 : end + 1);
    if (end == std::string_view::npos) return name;
  }
  return name.substr(0, end);
}

}  // namespace

base::Error unpack(const std::string& archive, int64_t size, const std::string& dest,
                   const Manifest& manifest) {
  base::Result<platform::File> file = platform::File::openRead(archive);
  if (!file) return file.error();
  base::Result<ZipArchive> zip = ZipArchive::open(*file, size);
  if (!zip) return zip.error();
  if (zip->entryCount() > kMaxZipEntries) return base::Error("ZIP 条目过多");
  base::Result<std::vector<ZipEntry>> entries = zip->readEntries();
  if (!entries) return entries.error();
  const auto archiveSize = static_cast<uint64_t>(size);

  // Pass one, in archive order: names, case, types, sizes, directories. It stops at the first
  // failure; files of earlier entries are still extracted, so that an earlier entry's own error
  // is the one reported.
  NameTree names;
  uint64_t total = 0;
  std::vector<Job> jobs;
  base::Error passError;
  // Creates the directories of the first `n` elements of `name` that are not there yet, from the
  // top down; an element where an earlier entry's file goes fails as creating it over that file
  // would.
  const auto makeDirs = [&](std::string_view name, const std::vector<NameTree::Id>& path,
                            size_t n) -> base::Error {
    for (size_t i = n; i-- > 0;) {
      if (names.node(path[i]).file) {
        return base::errorf("mkdir %s: Not a directory", nativePath(dest, prefix(name, i + 1)));
      }
    }
    for (size_t i = 0; i < n; ++i) {
      NameTree::Node& node = names.node(path[i]);
      if (node.created) continue;
      if (base::Error err = platform::makeDir(nativePath(dest, prefix(name, i + 1)), 0755);
          err && !err.is(base::ErrorKind::kExists)) {
        return err;
      }
      node.created = true;
    }
    return {};
  };
  for (const ZipEntry& e : *entries) {
    const auto fail = [&](base::Error err) { passError = std::move(err); };
    std::string_view name = e.name;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.size() > kMaxEntryNameBytes || depth(name) > kMaxEntryDepth || !safeName(name)) {
      fail(base::errorf("无效 ZIP 路径 %q", e.name));
      break;
    }
    const std::optional<std::vector<NameTree::Id>> path = names.add(name);
    if (!path) {
      fail(base::errorf("ZIP 路径大小写冲突 %s", name));
      break;
    }
    const EntryInfo info = entryInfo(e);
    if (info.type == EntryType::kDirectory) {
      if (base::Error err = makeDirs(name, *path, path->size())) {
        fail(err);
        break;
      }
      continue;
    }
    if (info.type == EntryType::kOther) {
      fail(base::Error("ZIP 仅允许普通文件和目录"));
      break;
    }
    if (e.size > kMaxUnpackedSize - total) {
      fail(base::Error("ZIP 解压体积过大"));
      break;
    }
    total += e.size;
    if (base::Error err = makeDirs(name, *path, path->size() - 1)) {
      fail(err);
      break;
    }
    const std::string target = nativePath(dest, name);
    NameTree::Node& leaf = names.node(path->back());
    if (leaf.file) {
      // The same file twice: its exclusive creation fails.
      fail(base::errorf("open %s: File exists", target));
      break;
    }
    leaf.file = true;
    const bool exec = info.executable || (manifest.Runtime == "native" && name == manifest.Entry);
    jobs.push_back(Job{&e, target, exec ? 0755u : 0644u});
  }

  // Pass two: the files, on two threads reading the archive by position.
  std::vector<base::Error> errors(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{jobs.size()};
  const auto work = [&] {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      const size_t j = next.fetch_add(1);
      if (j >= jobs.size() || j > firstFailed.load()) return;
      errors[j] = unpackFile(*file, archiveSize, jobs[j], buf);
      if (errors[j]) {
        size_t seen = firstFailed.load();
        while (j < seen && !firstFailed.compare_exchange_weak(seen, j)) {
        }
      }
    }
  };
  if (jobs.size() > 1) {
    std::thread helper([&] {
      platform::nameThisThread("unpack");
      work();
    });
    work();
    helper.join();
  } else {
    work();
  }
  for (const base::Error& err : errors) {
    if (err) return err;  // the earliest failing file comes before any later pass-one failure
  }
  if (passError) return passError;

  const base::Result<platform::FileInfo> entry =
      platform::statPath(nativePath(dest, manifest.Entry), /*follow=*/false);
  if (!entry || !entry->isRegular) return base::Error("ZIP 缺少入口文件");
  return {};
}

base::Error checkManifest(const std::string& dir, const Release& r) {
  base::Result<platform::File> file =
      platform::File::openRead(platform::pathJoin(dir, "worker.json"));
  if (!file) return base::errorf("缺少 worker.json: %w", file.error());
  base::Result<std::string> text = file->readAt(0, kMaxManifestSize + 1);
  if (!text) return text.error();
  if (static_cast<int64_t>(text->size()) > kMaxManifestSize) {
    return base::Error("worker.json 超过大小限制");
  }
  base::Result<base::Json> json = base::parseJson(*text);
  Release m;
  base::Error decodeErr = json ? base::Error() : json.error();
  if (!decodeErr) {
    base::ObjectReader reader(*json, "manifest");
    reader.str("packageId", m.PackageID).str("version", m.Version).str("platform", m.Platform);
    base::FieldReader fields(reader);
    base::Fields<Manifest>::each(m.manifest, fields);
    decodeErr = reader.error();
  }
  if (decodeErr) return base::errorf("读取 worker.json: %w", decodeErr);
  const auto args = [](const std::optional<std::vector<std::string>>& a) {
    return a ? *a : std::vector<std::string>{};
  };
  if (m.PackageID != r.PackageID || m.Version != r.Version || m.Platform != r.Platform ||
      m.manifest.Entry != r.manifest.Entry || m.manifest.Runtime != r.manifest.Runtime ||
      m.manifest.Mode != r.manifest.Mode ||
      m.manifest.MinRuntimeVersion != r.manifest.MinRuntimeVersion ||
      args(m.manifest.Args) != args(r.manifest.Args)) {
    return base::Error("包内 worker.json 与云端发布清单不匹配");
  }
  return {};
}

}  // namespace drovik::sup
