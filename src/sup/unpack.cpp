// Unpacking release archives with libzip under strict rules on names, types, sizes and case.
#include "sup/unpack.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json_read.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "sup/packages.h"

namespace drovik::sup {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

base::Result<Zip> openZip(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    base::Error out(std::string("zip: ") + zip_error_strerror(&err));
    zip_error_fini(&err);
    return out;
  }
  return Zip(z);
}

// Unicode lower-casing for the letter ranges that have simple case pairs.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const base::DecodedRune d = base::decodeRune(s, pos);
    char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') {
      r += 32;
    } else if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
               (r >= 0x410 && r <= 0x42F)) {
      r += 32;
    } else if (r >= 0x400 && r <= 0x40F) {
      r += 80;
    } else if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
               r != 0x17F) {
      // Latin Extended-A: pairs of upper and lower case, the upper one first.
      const bool evenUpper = (r <= 0x137) || (r >= 0x14A && r <= 0x177);
      if ((r % 2 == 0) == evenUpper) ++r;
    }
    base::appendRune(out, r);
    pos += d.size;
  }
  return out;
}

enum class EntryType { kRegular, kDirectory, kOther };

struct EntryInfo {
  EntryType type = EntryType::kRegular;
  bool executable = false;
};

EntryInfo entryInfo(zip_t* z, zip_uint64_t index, std::string_view rawName) {
  EntryInfo info;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
      const uint32_t mode = attr >> 16;
      switch (mode & 0170000) {
        case 0040000:
          info.type = EntryType::kDirectory;
          break;
        case 0100000:
        case 0:
          info.type = EntryType::kRegular;
          break;
        default:
          info.type = EntryType::kOther;
          break;  // link, device, pipe, socket
      }
      info.executable = (mode & 0111) != 0;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS ||
               opsys == ZIP_OPSYS_VFAT) {
      if (attr & 0x10) info.type = EntryType::kDirectory;
    }
  }
  if (!rawName.empty() && rawName.back() == '/') info.type = EntryType::kDirectory;
  return info;
}

// One file to extract.
struct Job {
  zip_uint64_t index;
  std::string target;
  unsigned perm;
  uint64_t size;
};

// Extracts entry `job.index` into a new file. The copy stops one byte past the declared size;
// the count is checked here, since a deflated entry's declared size is not checked by the reader.
base::Error unpackFile(zip_t* z, const Job& job, std::string& buf) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, job.index, 0));
  if (!f) return base::Error(std::string("zip: ") + zip_strerror(z));
  base::Result<platform::File> out = platform::File::create(job.target, job.perm, true);
  if (!out) return out.error();
  const uint64_t limit = job.size + 1;
  uint64_t copied = 0;
  base::Error copyErr;
  while (copied < limit) {
    const uint64_t want = std::min<uint64_t>(limit - copied, buf.size());
    const zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) {
      copyErr = base::Error(std::string("zip: ") + zip_file_strerror(f.get()));
      break;
    }
    if (n == 0) break;
    if ((copyErr = out->write(std::string_view(buf.data(), static_cast<size_t>(n))).second)) break;
    copied += static_cast<uint64_t>(n);
  }
  base::Error closeErr = out->close();
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  if (copied != job.size) return base::Error("ZIP 文件长度不符");
  return {};
}

std::string nativePath(std::string_view dest, std::string_view name) {
  return platform::pathJoin(dest, name);  // "/" is this host's separator
}

}  // namespace

base::Error unpack(const std::string& archive, int64_t, const std::string& dest,
                   const Manifest& manifest) {
  base::Result<Zip> opened = openZip(archive);
  if (!opened) return opened.error();
  zip_t* z = opened->get();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return base::Error(std::string("zip: ") + zip_strerror(z));
  if (static_cast<uint64_t>(count) > kMaxZipEntries) return base::Error("ZIP 条目过多");

  // Pass one, in archive order: names, case, types, sizes, directories. It stops at the first
  // failure; files of earlier entries are still extracted, so that an earlier entry's own error
  // is the one reported.
  std::map<std::string, std::string> seenCase;
  std::set<std::string> fileTargets;
  uint64_t total = 0;
  std::vector<Job> jobs;
  base::Error passError;
  const auto makeDirs = [&](const std::string& path) -> base::Error {
    // A directory where an earlier entry's file goes fails as creating it over that file would.
    for (std::string p = path; p.size() > dest.size(); p = platform::pathDir(p)) {
      if (fileTargets.count(p)) return base::errorf("mkdir %s: Not a directory", p);
    }
    return platform::makeDirs(path, 0755);
  };
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const auto fail = [&](base::Error err) { passError = std::move(err); };
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      fail(base::Error(std::string("zip: ") + zip_strerror(z)));
      break;
    }
    const std::string rawName = raw;
    std::string name = rawName;
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (!safeName(name)) {
      fail(base::errorf("无效 ZIP 路径 %q", rawName));
      break;
    }
    bool conflict = false;
    for (std::string component = name; component != ".";) {
      const std::string key = lowerName(component);
      const auto [it, added] = seenCase.emplace(key, component);
      if (!added && it->second != component) {
        conflict = true;
        break;
      }
      const size_t slash = component.rfind('/');
      component = slash == std::string::npos ? "." : component.substr(0, slash);
    }
    if (conflict) {
      fail(base::errorf("ZIP 路径大小写冲突 %s", name));
      break;
    }
    const std::string target = nativePath(dest, name);
    const EntryInfo info = entryInfo(z, i, rawName);
    if (info.type == EntryType::kDirectory) {
      if (base::Error err = makeDirs(target)) {
        fail(err);
        break;
      }
      continue;
    }
    if (info.type == EntryType::kOther) {
      fail(base::Error("ZIP 仅允许普通文件和目录"));
      break;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      fail(base::Error(std::string("zip: ") + zip_strerror(z)));
      break;
    }
    if (st.size > kMaxUnpackedSize - total) {
      fail(base::Error("ZIP 解压体积过大"));
      break;
    }
    total += st.size;
    if (base::Error err = makeDirs(platform::pathDir(target))) {
      fail(err);
      break;
    }
    if (!fileTargets.insert(target).second) {
      // The same file twice: its exclusive creation fails.
      fail(base::errorf("open %s: File exists", target));
      break;
    }
    const bool exec = info.executable || (manifest.Runtime == "native" && name == manifest.Entry);
    jobs.push_back(Job{i, target, exec ? 0755u : 0644u, st.size});
  }

  // Pass two: the files, on two threads with an archive handle each.
  std::vector<base::Error> errors(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{jobs.size()};
  const auto work = [&](zip_t* handle) {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      const size_t j = next.fetch_add(1);
      if (j >= jobs.size() || j > firstFailed.load()) return;
      errors[j] = unpackFile(handle, jobs[j], buf);
      if (errors[j]) {
        size_t seen = firstFailed.load();
        while (j < seen && !firstFailed.compare_exchange_weak(seen, j)) {
        }
      }
    }
  };
  base::Result<Zip> second = jobs.size() > 1 ? openZip(archive) : base::Result<Zip>(Zip());
  if (second && second->get() != nullptr) {
    std::thread helper([&] { work(second->get()); });
    work(z);
    helper.join();
  } else {
    work(z);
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
    readFields(reader, m.manifest);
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
