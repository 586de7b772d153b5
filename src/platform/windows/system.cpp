// Windows implementation of the basic facilities of platform.h: files, directories, the
// environment. UTF-8 inside, UTF-16 at every call (win::systemPath for paths). File modes do not
// exist here: private files rely on the ACL the working directory passes on to its files.
#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

#include <shellapi.h>

namespace drovik::platform {
namespace {

using win::lastError;
using win::systemPath;

// Every file is opened so that other processes may read, write, rename and delete it: a log that
// an operator reads, a journal that another daemon replaces.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens or creates a file with the given access and disposition; share defaults to kShareAll, and
// tryLock passes 0 to exclude every other opener. Callers treat an empty result as failure and
// read the thread's last error at once, so no other Windows call may come between. With no
// security attributes the handle is not inherited by child processes.
UniqueFd openHandle(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = 0,
                    DWORD share = kShareAll) {
  return win::ownHandle(::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

// Writes all of data with synchronous WriteFile calls; on a failure `written` (when given) holds
// the bytes that did reach the file, which File::write hands back beside the error.
base::Error writeAll(HANDLE h, std::string_view data, std::string_view path, size_t* written) {
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a DWORD length, so each call writes at most 1 GiB: a 3 GiB buffer goes out
    // in three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      if (written) *written = done;
      return lastError("write", path);
    }
    done += n;
  }
  if (written) *written = done;
  return {};
}

// A name nobody else picks: the prefix and 12 random hexadecimal digits.
std::string uniqueName(std::string_view dir, std::string_view prefix) {
  // Six random bytes give the 12 hexadecimal digits. If randomness fails, the suffix is the tick
  // count XOR the process id in decimal, which can repeat, so callers retry on kExists.
  base::Result<std::string> r = base::randomBytes(6);
  const std::string suffix =
      r ? base::hexEncode(*r) : std::to_string(::GetTickCount64() ^ ::GetCurrentProcessId());
  return pathJoin(dir, std::string(prefix) + suffix);
}

// Deletes a file, clearing the read-only attribute that would refuse it.
BOOL deleteFile(const std::wstring& p) {
  if (::DeleteFileW(p.c_str())) return TRUE;
  // Any failure but access denied is returned with its error code still set for the caller.
  if (::GetLastError() != ERROR_ACCESS_DENIED) return FALSE;
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  // Only a read-only file is retried; the last error is set back to access denied because
  // GetFileAttributesW may have replaced it.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // The result and last error of this second delete are the caller's.
  return ::DeleteFileW(p.c_str());
}

// A directory that is also a reparse point (a junction or directory link) counts as no directory,
// so listDir entries and statPath without following never lead into it.
bool isDirAttrs(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

std::string_view platformName() { return "windows-amd64"; }

base::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW returns the full buffer size when it truncates; the buffer doubles (260,
    // 520, 1040 characters) until the name fits with room to spare.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> currentDir() {
  // With no buffer the call returns the size needed, terminator included; with one it returns the
  // length without it. A second result not below n means the directory changed to a longer one
  // between the two calls.
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return lastError("getwd");
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return lastError("getwd");
  buf.resize(got);
  return win::narrow(buf);
}

base::Result<std::string> absolutePath(std::string_view p) {
  // Absolute paths are only cleaned; relative ones are joined to the current directory.
  if (pathIsAbs(p)) return pathClean(p);
  base::Result<std::string> cwd = currentDir();
  if (!cwd) return cwd.error();
  return pathJoin(*cwd, p);
}

std::optional<std::string> getEnv(std::string_view name) {
  base::Result<std::wstring> n = win::widen(name);
  // A name that is empty or cannot be converted reads as unset.
  if (!n || n->empty()) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD got =
        ::GetEnvironmentVariableW(n->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // Zero means either no such variable or an empty value; the last error, cleared before the
    // call, tells them apart, so an empty value comes back as "" rather than nullopt.
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < buf.size()) {
      buf.resize(got);
      return win::narrow(buf);
    }
    // Example: a 300-character value against the 256-character buffer returns 301; the buffer
    // grows to 301 and the next call returns 300, which fits. The loop covers a value that grows
    // between calls.
    buf.resize(got);  // the size needed, terminator included
  }
}

// Unset and empty both read as "".
std::string envValue(std::string_view name) { return getEnv(name).value_or(""); }

base::Error setEnv(std::string_view name, std::string_view value) {
  base::Result<std::wstring> n = win::widen(name, "setenv " + std::string(name));
  if (!n) return n.error();
  base::Result<std::wstring> v = win::widen(value, "setenv " + std::string(name));
  if (!v) return v.error();
  // An empty name, or one containing '=', is refused; widen has already refused embedded NUL
  // characters in either string.
  if (n->empty() || n->find(L'=') != std::wstring::npos) {
    return base::Error("setenv " + std::string(name) + ": invalid argument");
  }
  if (!::SetEnvironmentVariableW(n->c_str(), v->c_str())) return lastError("setenv", name);
  return {};
}

base::Result<std::string> hostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  // The sizing call fails by design and sets n to the characters needed, terminator included; one
  // more is allowed for. On success n holds the length without the terminator, which the resize
  // keeps.
  std::wstring buf(n + 1, L'\0');
  n = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return lastError("GetComputerNameEx");
  }
  buf.resize(n);
  return win::narrow(buf);
}

// A process without standard handles simply has nothing to write to: no number can be reused.
void ensureStandardDescriptors() {
  ::SetConsoleOutputCP(CP_UTF8);  // fails harmlessly without a console
}

// Arguments are parsed again from the UTF-16 command line because the narrow argv need not be
// UTF-8; element 0, the program name, is dropped.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // If parsing fails, argv minus its first element is used; std::min keeps argc 0 from starting
  // past the end.
  if (wargv == nullptr) return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win::narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

int64_t processId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

void nameThisThread(const char* name) {
  // Looked up at run time: Windows has it from 10 1607 on, and older ones go without.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Resolved once, on the first call: a static local is initialized only once even when threads
  // race. A name that fails conversion, or a failing call, leaves the thread unnamed.
  static const auto setDescription =
      reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription == nullptr) return;
  if (base::Result<std::wstring> wide = win::widen(name))
    (void)setDescription(::GetCurrentThread(), wide->c_str());
}

base::Result<FileInfo> statPath(std::string_view path, bool follow) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  FileInfo info;
  // Without following, the attributes are those of the entry itself: a link or junction is neither
  // a directory nor a regular file, and a device is not regular.
  if (!follow) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(p->c_str(), GetFileExInfoStandard, &data)) {
      return lastError("lstat", path);
    }
    info.isDir = isDirAttrs(data.dwFileAttributes);
    info.isRegular =
        !(data.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
    // The size joins the two 32-bit halves: high 1 and low 16 give 4294967312.
    info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return info;
  }
  // Opening follows links to their target; no access is needed to read the attributes.
  UniqueFd h = openHandle(*p, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  // Backup semantics, requested above, is what lets CreateFileW open a directory at all; without
  // it every directory would fail here.
  if (!h) return lastError("stat", path);
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(win::handleOf(h), &bh)) {
    // Not a file on a disk (a device, a pipe): neither a directory nor a regular file.
    return info;
  }
  // After following, the reparse bit is not excluded: a directory reached through a link counts as
  // a directory.
  info.isDir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Regular means a non-directory on a disk; a pipe or console opened by name fails this.
  info.isRegular = !info.isDir && ::GetFileType(win::handleOf(h)) == FILE_TYPE_DISK;
  info.size = (static_cast<int64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  return info;
}

base::Result<std::vector<DirEntry>> listDir(std::string_view path) {
  // The pattern "*" matches every entry; basic info skips short 8.3 names, and large fetch reads
  // more entries per call.
  base::Result<std::wstring> p = systemPath(pathJoin(path, "*"));
  if (!p) return p.error();
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileExW(p->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return lastError("open", path);
  std::vector<DirEntry> out;
  DWORD err = 0;
  for (;;) {
    const std::wstring_view name = fd.cFileName;
    // The directory's own and parent entries are left out.
    if (name != L"." && name != L"..") {
      out.push_back({win::narrow(name), isDirAttrs(fd.dwFileAttributes)});
    }
    if (!::FindNextFileW(find, &fd)) {
      err = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  // Any failure other than the end of the listing fails the whole call, and no entries are
  // returned.
  if (err != ERROR_NO_MORE_FILES) return win::winError("readdirent", path, err);
  // Sorted by the bytes of the UTF-8 names, so callers see one order whatever order the file
  // system returns.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> readFile(std::string_view path, size_t maxBytes) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  UniqueFd h = openHandle(*p, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return lastError("open", path);
  BY_HANDLE_FILE_INFORMATION bh{};
  // Only a regular file on a disk is read: a directory (openable through backup semantics), pipe
  // or device is refused before any read.
  if (::GetFileType(win::handleOf(h)) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(win::handleOf(h), &bh) ||
      (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::errorf("read %s: not a regular file", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // Each read asks for at most one byte beyond the limit, so a file that is too large is caught
    // without reading it all. With maxBytes 10, an 11-byte file yields 11 in the first read and
    // fails; a 10-byte file yields 10, then a request for 1 yields 0 and ends the loop.
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, maxBytes + 1 - out.size()));
    DWORD n = 0;
    if (!::ReadFile(win::handleOf(h), buf, want, &n, nullptr)) return lastError("read", path);
    // Zero bytes on a successful read is the end of the file.
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > maxBytes) {
      return base::errorf("read %s: larger than %d bytes", path, static_cast<int64_t>(maxBytes));
    }
  }
  return out;
}

// `flags` here: the access wanted and the creation disposition, packed by the callers below.
namespace {
// Bits OR-ed into File::open's flags. Where several dispositions are given, the one tested last in
// File::open wins: kOpenAlways over kCreateAlways over kCreateNew; none means the file must exist.
enum OpenFlags : int {
  kRead = 1,
  kAppend = 2,
  kWrite = 4,
  kCreateNew = 8,
  kCreateAlways = 16,
  kOpenAlways = 32,
};
}  // namespace

base::Result<File> File::open(std::string_view path, int flags, unsigned /*mode*/) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kWrite) access |= GENERIC_WRITE;
  if (flags & kAppend) access |= FILE_APPEND_DATA | SYNCHRONIZE;  // every write at the end
  DWORD disposition = OPEN_EXISTING;
  if (flags & kCreateNew) disposition = CREATE_NEW;
  if (flags & kCreateAlways) disposition = CREATE_ALWAYS;
  if (flags & kOpenAlways) disposition = OPEN_ALWAYS;
  UniqueFd h = openHandle(*p, access, disposition);
  if (!h) return lastError("open", path);
  File f;
  f.fd_ = std::move(h);
  // The path is kept for the error messages of later methods.
  f.path_ = std::string(path);
  return f;
}

base::Result<File> File::openRead(std::string_view path) { return open(path, kRead, 0); }

// Opens or creates, never truncates; with FILE_APPEND_DATA alone every write lands at the current
// end of the file.
base::Result<File> File::openAppend(std::string_view path, unsigned mode) {
  return open(path, kAppend | kOpenAlways, mode);
}

base::Result<File> File::create(std::string_view path, unsigned mode, bool exclusive) {
  // Exclusive creation fails with kExists when anything is at the path; otherwise an existing file
  // is truncated.
  return open(path, kWrite | (exclusive ? kCreateNew : kCreateAlways), mode);
}

base::Result<File> File::createTemp(std::string_view dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    base::Result<File> f = open(uniqueName(dir, prefix), kRead | kWrite | kCreateNew, 0600);
    // Only a name collision is retried, with a fresh name each time, for at most 101 attempts; any
    // other error, or the 101st collision, goes back to the caller.
    if (f || !f.error().is(base::ErrorKind::kExists) || attempt == 100) return f;
  }
}

base::Result<int64_t> File::size() const {
  if (!fd_) return base::Error("stat " + path_ + ": file already closed");
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(win::handleOf(fd_), &n)) return lastError("stat", path_);
  return static_cast<int64_t>(n.QuadPart);
}

base::Result<size_t> File::readInto(int64_t offset, char* buf, size_t n) const {
  if (!fd_) return base::Error("read " + path_ + ": file already closed");
  size_t done = 0;
  while (done < n) {
    // A position in the OVERLAPPED structure makes each read independent of the file pointer, so
    // that two threads can read one handle.
    OVERLAPPED ov{};
    // The position is split into the two 32-bit halves OVERLAPPED takes: offset 5 GiB gives
    // OffsetHigh 1 and Offset 1 GiB.
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    if (!::ReadFile(win::handleOf(fd_), buf + done, want, &got, &ov)) {
      // A read at or past the end of a synchronous handle with an offset fails with
      // ERROR_HANDLE_EOF rather than returning zero bytes; both end the loop with a short count.
      // From offset 90 in a 100-byte file, asking for 20 gives 10.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return lastError("read", path_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

base::Error File::sync() {
  if (!fd_) return base::Error("sync " + path_ + ": file already closed");
  if (!::FlushFileBuffers(win::handleOf(fd_))) return lastError("sync", path_);
  return {};
}

base::Error File::setMode(unsigned /*mode*/) {
  if (!fd_) return base::Error("chmod " + path_ + ": file already closed");
  // A closed file still fails, as in the other methods, so callers see the same error everywhere.
  return {};  // no permission bits on Windows
}

std::pair<size_t, base::Error> File::write(std::string_view data) {
  if (!fd_) return {0, base::Error("write " + path_ + ": file already closed")};
  size_t done = 0;
  // done counts bytes written even on failure, so the caller learns how much reached the file.
  base::Error err = writeAll(win::handleOf(fd_), data, path_, &done);
  return {done, err};
}

base::Error File::close() {
  if (!fd_) return base::Error("close " + path_ + ": file already closed");
  // A second close fails, and a failing CloseHandle is reported with its Windows error code.
  if (const int err = fd_.close(); err != 0) {
    return win::winError("close", path_, static_cast<DWORD>(err));
  }
  return {};
}

base::Result<std::string> makeTempDir(std::string_view dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = uniqueName(dir, prefix);
    base::Error err = makeDir(path, 0700);
    if (!err) return path;
    // The same retry on name collisions as createTemp, up to 101 attempts.
    if (!err.is(base::ErrorKind::kExists) || attempt == 100) return err;
  }
}

base::Error makeDir(std::string_view path, unsigned /*mode*/) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  // No security attributes: the new directory inherits its ACL from its parent.
  if (!::CreateDirectoryW(p->c_str(), nullptr)) return lastError("mkdir", path);
  return {};
}

base::Error removeAll(std::string_view path) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  const DWORD attrs = ::GetFileAttributesW(p->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    // A path that does not exist counts as removed.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return win::winError("lstat", path, err);
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    base::Error first;
    // A junction or directory link is removed itself, never followed.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // Children go first, each removed recursively; a failure is recorded and removal goes on, so
      // as much as possible is deleted and the first error is the one returned.
      base::Result<std::vector<DirEntry>> entries = listDir(path);
      if (!entries) return entries.error();
      for (const DirEntry& e : *entries) {
        base::Error err = removeAll(pathJoin(path, e.name));
        if (err && !first) first = err;
      }
    }
    // The directory itself is still tried after a child failed; its own failure is reported only
    // when no child failed.
    if (!::RemoveDirectoryW(p->c_str()) && !first) first = lastError("remove", path);
    return first;
  }
  // deleteFile clears a read-only attribute that would block the delete; a file that vanished in
  // between is no error.
  if (!deleteFile(*p)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return win::winError("remove", path, err);
  }
  return {};
}

base::Error renameNoReplace(std::string_view from, std::string_view to) {
  base::Result<std::wstring> f = systemPath(from);
  if (!f) return f.error();
  base::Result<std::wstring> t = systemPath(to);
  if (!t) return t.error();
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything exists at `to`.
  if (!::MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    // The kind lets callers tell an occupied target from other failures.
    return base::Error(base::format("rename %s %s: %s", from, to, win::errorText(err)),
                       err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS
                           ? base::ErrorKind::kExists
                           : base::ErrorKind::kOther);
  }
  return {};
}

// The lock lasts while the FileLock holds the handle, and the file is created if missing. An empty
// optional means someone else holds it; other failures are errors.
base::Result<std::optional<FileLock>> tryLock(std::string_view path) {
  // No sharing at all: while this handle is open every other open, in this process or another,
  // fails with a sharing violation. Not inherited by child processes.
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  UniqueFd h = openHandle(*p, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0, 0);
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return std::optional<FileLock>();
    return win::winError("open", path, err);
  }
  return std::optional<FileLock>(FileLock(std::move(h)));
}

base::Error writeFile(std::string_view path, std::string_view data, unsigned /*mode*/,
                      bool durable) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  // CREATE_ALWAYS creates the file or truncates an existing one before the data is written.
  UniqueFd h = openHandle(*p, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return lastError("open", path);
  if (base::Error err = writeAll(win::handleOf(h), data, path, nullptr)) return err;
  // When durable, the data is flushed to the disk before the handle is closed.
  if (durable && !::FlushFileBuffers(win::handleOf(h))) return lastError("sync", path);
  // A failing close is reported rather than dropped by the handle's destructor.
  if (const int err = h.close(); err != 0) {
    return win::winError("close", path, static_cast<DWORD>(err));
  }
  return {};
}

// Directory entries have no handle to flush here: a rename made with MOVEFILE_WRITE_THROUGH is on
// the disk when it returns, and NTFS journals its metadata.
base::Error syncDir(std::string_view /*path*/) { return {}; }

base::Error syncFileSystem(std::string_view path) {
  // Flushing a whole volume needs administrator rights; flushing every file of the tree gives the
  // same promise for the files that matter.
  base::Result<FileInfo> info = statPath(path, false);
  if (!info) return info.error();
  // A path that is not a directory, a link included, is flushed on its own.
  if (!info->isDir) {
    base::Result<std::wstring> p = systemPath(path);
    if (!p) return p.error();
    // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE.
    UniqueFd h = openHandle(*p, GENERIC_WRITE, OPEN_EXISTING);
    if (!h) return lastError("open", path);
    if (!::FlushFileBuffers(win::handleOf(h))) return lastError("sync", path);
    return {};
  }
  base::Result<std::vector<DirEntry>> entries = listDir(path);
  if (!entries) return entries.error();
  for (const DirEntry& e : *entries) {
    // The tree is walked depth first, stopping at the first error.
    if (base::Error err = syncFileSystem(pathJoin(path, e.name))) return err;
  }
  return {};
}

base::Error removeFile(std::string_view path) {
  base::Result<std::wstring> p = systemPath(path);
  if (!p) return p.error();
  // A missing file or missing parent directory counts as removed.
  if (!deleteFile(*p)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return win::winError("remove", path, err);
    }
  }
  return {};
}

base::Error renameFile(std::string_view from, std::string_view to) {
  base::Result<std::wstring> f = systemPath(from);
  if (!f) return f.error();
  base::Result<std::wstring> t = systemPath(to);
  if (!t) return t.error();
  // Replaces whatever file is at `to`, and the write-through flag makes the move return only once
  // it is on the disk. Unlike renameNoReplace, the error carries no kind.
  if (!::MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Error(
        base::format("rename %s %s: %s", from, to, win::errorText(::GetLastError())));
  }
  return {};
}

std::vector<std::string> browserCommand(std::string_view url) {
  // rundll32 calls url.dll's FileProtocolHandler, which opens the URL with the handler registered
  // for its scheme.
  return {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
}

base::Error makeDirs(std::string_view path, unsigned mode) {
  // Up to the deepest ancestor that exists, then down again creating what is missing.
  std::vector<std::string> missing;
  // Example: with C:/x missing, "C:/x/y" records C:/x/y and C:/x, stops at the existing C:/, then
  // creates C:/x and C:/x/y in that order.
  for (std::string p = pathClean(path);;) {
    base::Result<FileInfo> info = statPath(p);
    if (info) {
      // An ancestor that exists but is not a directory fails the whole call.
      if (!info->isDir) return win::winError("mkdir", p, ERROR_DIRECTORY);
      break;
    }
    if (!info.error().is(base::ErrorKind::kNotFound)) return info.error();
    std::string parent = pathDir(p);
    missing.push_back(std::move(p));
    // pathDir of a root returns the root itself, which ends the walk when even the root is
    // missing.
    if (parent == missing.back()) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    base::Error err = makeDir(*it, mode);
    // kExists is ignored: another process may create the same directory between the check and the
    // create.
    if (err && !err.is(base::ErrorKind::kExists)) return err;
  }
  return {};
}

}  // namespace drovik::platform
