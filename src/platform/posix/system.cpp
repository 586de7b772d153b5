// POSIX implementation of the basic facilities of platform.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/posix/sys_error.h"

namespace drovik::platform {

std::string_view platformName() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

void nameThisThread(const char* name) {
  // pthread_setname_np refuses names longer than 15 characters, so the name is cut to fit with a
  // terminator rather than being lost.
  char cut[16] = {};
  ::strncpy(cut, name, sizeof cut - 1);
  (void)::pthread_setname_np(::pthread_self(), cut);
}

base::Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  // readlink writes no terminator. Its count is the length, so the buffer is resized to exactly n
  // bytes.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return sysError("getwd", "", errno);
  // getcwd leaves a terminated string in the PATH_MAX buffer, and strlen finds where it ends.
  buf.resize(::strlen(buf.c_str()));
  return buf;
}

base::Result<std::string> absolutePath(std::string_view p) {
  if (pathIsAbs(p)) return pathClean(p);
  base::Result<std::string> cwd = currentDir();
  if (!cwd) return cwd.error();
  // A relative path is joined onto the working directory: "logs/a" in "/srv" gives "/srv/logs/a".
  return pathJoin(*cwd, p);
}

std::optional<std::string> getEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An unset variable and one set to the empty string both give "".
std::string envValue(std::string_view name) { return getEnv(name).value_or(""); }

base::Error setEnv(std::string_view name, std::string_view value) {
  const std::string n(name);
  // A NUL inside the name or value would silently cut the C string, and '=' in the name would
  // split it. Both are refused with EINVAL before setenv is reached.
  if (n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos ||
      value.find('\0') != std::string_view::npos) {
    return sysError("setenv", n, EINVAL);
  }
  if (::setenv(n.c_str(), std::string(value).c_str(), 1) != 0) return sysError("setenv", n, errno);
  return {};
}

base::Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less keeps the zeroed last byte as a terminator even when a long name is cut
  // without one.
  if (::gethostname(buf, sizeof buf - 1) != 0) return sysError("gethostname", "", errno);
  return std::string(buf);
}

int64_t processId() { return static_cast<int64_t>(::getpid()); }

void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor is reopened only when fcntl reports it is not open (EBADF). Any other result
    // leaves it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Going 0, 1, 2 in order means every lower number is open by now, so the lowest free number
    // that open returns is `fd`.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes number `fd`
    if (null >= 0 && null != fd) ::close(null);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // Drops the program name. min(argc, 1) keeps argc 0 from giving a reversed range: argc 0 gives
  // nothing, argc 3 gives argv[1] and argv[2].
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

base::Result<FileInfo> statPath(std::string_view path, bool follow) {
  struct stat st {};
  // Without follow, a symlink itself is inspected, so a link to a directory reports isDir false.
  const int rc =
      follow ? ::stat(std::string(path).c_str(), &st) : ::lstat(std::string(path).c_str(), &st);
  if (rc != 0) return sysError(follow ? "stat" : "lstat", path, errno);
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  return info;
}

base::Result<std::vector<DirEntry>> listDir(std::string_view path) {
  const std::string p(path);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return sysError("open", path, errno);
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;  // readdir reports an error only through errno, and leaves it alone at the end
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown, and lstat then decides. A failed lstat counts as
    // not a directory, as does a symlink.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(pathJoin(p, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, isDir});
  }
  ::closedir(d);
  // The error is reported only after closedir, so the handle is always released. Entries read
  // before the error are discarded.
  if (err != 0) return sysError("readdirent", path, err);
  // readdir order is unspecified, so names are sorted bytewise to give callers a stable order.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> readFile(std::string_view path, size_t maxBytes) {
  // Non-blocking, so that a FIFO in the file's place cannot stall the open; anything but a
  // regular file (a FIFO, a device such as /dev/zero, a directory) is refused before reading.
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  // fstat on the open descriptor checks the very file that will be read, not whatever the path
  // names later.
  if (!S_ISREG(st.st_mode)) return base::errorf("read %s: not a regular file", path);
  std::string out;
  char buf[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit. With maxBytes 10 and 10 bytes read, it requests
    // 1 more: getting it proves the file is too large, while getting 0 means it fit exactly.
    const size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) {
      return base::errorf("read %s: larger than %d bytes", path, static_cast<int64_t>(maxBytes));
    }
  }
  return out;
}

base::Result<File> File::open(std::string_view path, int flags, unsigned mode) {
  // O_CLOEXEC is added to every open, so no file is inherited by spawned programs.
  UniqueFd fd(::open(std::string(path).c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return sysError("open", path, errno);
  File f;
  f.fd_ = std::move(fd);
  f.path_ = std::string(path);
  return f;
}

base::Result<File> File::openRead(std::string_view path) { return open(path, O_RDONLY, 0); }

base::Result<File> File::openAppend(std::string_view path, unsigned mode) {
  return open(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

base::Result<File> File::create(std::string_view path, unsigned mode, bool exclusive) {
  // With exclusive, an existing file fails with EEXIST; otherwise an existing file is truncated to
  // empty.
  return open(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), mode);
}

base::Result<File> File::createTemp(std::string_view dir, std::string_view prefix) {
  std::string tmpl = pathJoin(dir, std::string(prefix) + "XXXXXX");
  // mkostemp replaces the XXXXXX in place, so tmpl holds the created file's real name afterwards.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return sysError("open", tmpl, errno);
  File f;
  f.fd_ = std::move(fd);
  f.path_ = tmpl;
  return f;
}

base::Result<int64_t> File::size() const {
  struct stat st {};
  if (!fd_) return base::Error("stat " + path_ + ": file already closed");
  if (::fstat(fd_.get(), &st) != 0) return sysError("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

base::Result<size_t> File::readInto(int64_t offset, char* buf, size_t n) const {
  if (!fd_) return base::Error("read " + path_ + ": file already closed");
  size_t done = 0;
  while (done < n) {
    // pread leaves the file position alone. offset plus done moves past a short read, so the loop
    // resumes where the last piece ended.
    const ssize_t got = ::pread(fd_.get(), buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path_, errno);
    }
    // End of file stops early, so the count returned may be less than n.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

base::Error File::sync() {
  if (!fd_) return base::Error("sync " + path_ + ": file already closed");
  if (::fsync(fd_.get()) != 0) return sysError("sync", path_, errno);
  return {};
}

base::Error File::setMode(unsigned mode) {
  if (!fd_) return base::Error("chmod " + path_ + ": file already closed");
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return sysError("chmod", path_, errno);
  return {};
}

std::pair<size_t, base::Error> File::write(std::string_view data) {
  if (!fd_) return {0, base::Error("write " + path_ + ": file already closed")};
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes already written are returned with the error, so the caller knows how much
      // landed.
      return {done, sysError("write", path_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Error File::close() {
  if (!fd_) return base::Error("close " + path_ + ": file already closed");
  // UniqueFd::close releases the descriptor even when close fails, so a second call reports the
  // file as already closed.
  if (const int err = fd_.close(); err != 0) return sysError("close", path_, err);
  return {};
}

base::Result<std::string> makeTempDir(std::string_view dir, std::string_view prefix) {
  std::string tmpl = pathJoin(dir, std::string(prefix) + "XXXXXX");
  // mkdtemp creates the directory with mode 0700 and writes the chosen name into tmpl.
  if (::mkdtemp(tmpl.data()) == nullptr) return sysError("mkdir", tmpl, errno);
  return tmpl;
}

base::Error makeDir(std::string_view path, unsigned mode) {
  if (::mkdir(std::string(path).c_str(), static_cast<mode_t>(mode)) != 0) {
    return sysError("mkdir", path, errno);
  }
  return {};
}

base::Error removeAll(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // lstat, so a symlink is removed itself and never followed into its target. A path that is
  // already missing counts as removed.
  if (::lstat(p.c_str(), &st) != 0)
    return errno == ENOENT ? base::Error() : sysError("lstat", p, errno);
  if (S_ISDIR(st.st_mode)) {
    base::Result<std::vector<DirEntry>> entries = listDir(p);
    if (!entries) return entries.error();
    base::Error first;
    for (const DirEntry& e : *entries) {
      base::Error err = removeAll(pathJoin(p, e.name));
      // Removal goes on past failures to delete as much as it can, and the first error is the one
      // returned.
      if (err && !first) first = err;
    }
    // rmdir is still tried after a child failed, but its error is kept only when nothing failed
    // before it.
    if (::rmdir(p.c_str()) != 0 && !first) first = sysError("remove", p, errno);
    return first;
  }
  // A file that vanished meanwhile is not an error.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p, errno);
  return {};
}

base::Error renameNoReplace(std::string_view from, std::string_view to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing `to`. The kExists kind lets callers
  // tell that case from others.
  if (::renameat2(AT_FDCWD, std::string(from).c_str(), AT_FDCWD, std::string(to).c_str(),
                  RENAME_NOREPLACE) != 0) {
    return base::Error(base::format("rename %s %s: %s", from, to, ::strerror(errno)),
                       errno == EEXIST ? base::ErrorKind::kExists : base::ErrorKind::kOther);
  }
  return {};
}

base::Result<std::optional<FileLock>> tryLock(std::string_view path) {
  // flock locks belong to the open file description, so two opens in one process exclude each
  // other as well as two processes do. Closing the descriptor releases the lock.
  UniqueFd fd(::open(std::string(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return sysError("open", path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere gives an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return sysError("flock", path, errno);
  }
  // The lock lasts as long as the FileLock that owns the descriptor.
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

base::Error writeFile(std::string_view path, std::string_view data, unsigned mode, bool durable) {
  UniqueFd fd(::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (!fd) return sysError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  // fsync happens before close, so the data has reached the disk on return. The close result is
  // checked as well, since close can report a failed write.
  if (durable && ::fsync(fd.get()) != 0) return sysError("sync", path, errno);
  if (const int err = fd.close(); err != 0) return sysError("close", path, err);
  return {};
}

base::Error syncDir(std::string_view path) {
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  // Syncing the directory makes its entries durable, such as a newly created or renamed file.
  if (::fsync(fd.get()) != 0) return sysError("sync", path, errno);
  return {};
}

base::Error syncFileSystem(std::string_view path) {
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  // syncfs flushes the whole file system that holds `path`, not just that file.
  if (::syncfs(fd.get()) != 0) return sysError("sync", path, errno);
  return {};
}

base::Error removeFile(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", path, errno);
  }
  return {};
}

base::Error renameFile(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    // Unlike renameNoReplace, this replaces an existing target.
    return base::Error(base::format("rename %s %s: %s", from, to, ::strerror(errno)));
  }
  return {};
}

std::vector<std::string> browserCommand(std::string_view url) {
  return {"xdg-open", std::string(url)};
}

base::Error makeDirs(std::string_view path, unsigned mode) {
  // Up to the deepest ancestor that exists, then down again creating what is missing: no
  // recursion, so a path of any depth costs no stack. Only "missing" sends the walk further up.
  std::vector<std::string> missing;
  // For "/a/b/c" where only "/a" exists, the walk pushes "/a/b/c" and then "/a/b", stops at "/a",
  // and the second loop creates "/a/b" and then "/a/b/c".
  for (std::string p = pathClean(path);;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // An ancestor that exists but is a file ends the walk with ENOTDIR.
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", p, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return sysError("mkdir", p, errno);
    std::string parent = pathDir(p);
    missing.push_back(std::move(p));
    // When pathDir returns its input, the top of the path has been reached and there is nothing
    // higher to check.
    if (parent == missing.back()) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated, since another process may create the same directory between the stat
    // and the mkdir.
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return sysError("mkdir", *it, errno);
    }
  }
  return {};
}

}  // namespace drovik::platform
