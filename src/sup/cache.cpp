/*
 * Installs a release into the package cache below a working directory and returns its unpacked
 * files directory. install() validates the release, then holds a per-digest lock file for the rest
 * of the call. Under that lock it either reuses a published entry that isCacheHit() accepts, or
 * has assemble() build the entry in a fresh temporary directory and publish it by one rename. An
 * entry counts as published only once its `verified` marker holds the release digest.
 */
#include "sup/cache.h"

#include "base/format.h"
#include "platform/platform.h"
#include "sup/download.h"
#include "sup/packages.h"
#include "sup/unpack.h"

namespace drovik::sup {
namespace {

constexpr std::chrono::milliseconds kLockPoll{100};

// A hit needs the entry file to be a regular file, checked without following a symbolic link, and
// a `verified` marker, read up to 4096 bytes, equal to the digest.
bool isCacheHit(const std::string& final, const Release& r) {
  const auto entry = platform::statPath(
      platform::pathJoin(platform::pathJoin(final, "files"), r.manifest.Entry), /*follow=*/false);
  if (!entry || !entry->isRegular) return false;
  const auto marker = platform::readFile(platform::pathJoin(final, "verified"), 4096);
  return marker && *marker == r.SHA256;
}

// Assembles the package in `tmp` and publishes it as `final`.
base::Result<std::string> assemble(const base::Context& ctx, const Cloud& c, const std::string& tmp,
                                   const std::string& final, const Release& r) {
  base::Result<platform::File> archive = platform::File::createTemp(tmp, "archive-");
  if (!archive) return archive.error();
  if (base::Error err = download(ctx, c, r, *archive)) return err;
  const std::string files = platform::pathJoin(tmp, "files");
  if (base::Error err = platform::makeDir(files, 0755)) return err;
  if (base::Error err = unpack(archive->path(), r.Size, files, r.manifest)) return err;
  if (base::Error err = checkManifest(files, r)) return err;
  // The archive is closed and removed before publication, so only `files` and the marker are
  // renamed into place.
  if (base::Error err = archive->close()) return err;
  if (base::Error err = platform::removeFile(archive->path())) return err;
  if (base::Error err = platform::writeFile(platform::pathJoin(tmp, "verified"), r.SHA256, 0600)) {
    return err;
  }
  // Everything in the entry reaches the disk before it is published, and the publication itself
  // right after: a power cut never leaves a published entry with empty files or marker, which
  // would be refused for good.
  if (base::Error err = platform::syncFileSystem(tmp)) return err;
  if (base::Error err = platform::renameNoReplace(tmp, final)) {
    return base::errorf("启用缓存失败: %w", err);
  }
  // Syncing the parent directory makes the rename itself durable, not only the entry's contents.
  if (base::Error err = platform::syncDir(platform::pathDir(final))) return err;
  return platform::pathJoin(final, "files");
}

}  // namespace

std::string cacheRoot(const std::string& dir) { return platform::pathJoin(dir, ".package-cache"); }

base::Result<std::string> install(const base::Context& ctx, const Cloud& c, const std::string& dir,
                                  const Release& r, const RuntimeVersions& caps) {
  if (base::Error err = validateRelease(r, caps)) return err;
  const std::string base = cacheRoot(dir);
  if (base::Error err = platform::makeDirs(base, 0700)) return err;
  const std::string final = platform::pathJoin(base, r.SHA256);

  // The lock stays held until install() returns, covering both the cache check and the whole
  // assembly.
  std::optional<platform::FileLock> lock;
  for (;;) {
    base::Result<std::optional<platform::FileLock>> attempt =
        platform::tryLock(platform::pathJoin(base, r.SHA256 + ".lock"));
    if (!attempt) return attempt.error();
    if (*attempt) {
      lock.emplace(std::move(**attempt));
      break;
    }
    // The lock is tried again every kLockPoll; when `ctx` ends first, its error is returned and
    // nothing is installed.
    if (ctx.waitFor(kLockPoll)) return ctx.err();
  }

  // Even a hit is compared with the release manifest each time before its directory is returned.
  if (isCacheHit(final, r)) {
    const std::string files = platform::pathJoin(final, "files");
    if (base::Error err = checkManifest(files, r)) return err;
    return files;
  }
  // The temporary directory sits beside the entries under `base`, so the publishing rename stays
  // inside one directory.
  base::Result<std::string> tmp = platform::makeTempDir(base, ".install-");
  if (!tmp) return tmp.error();
  base::Result<std::string> result = assemble(ctx, c, *tmp, final, r);
  (void)platform::removeAll(*tmp);  // after a successful rename nothing is left under this name
  return result;
}

}  // namespace drovik::sup
