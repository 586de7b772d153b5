#pragma once

// The operating-system layer. Nothing outside src/platform includes an OS header or calls an OS
// function directly; every facility the system needs from the OS is declared here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace drovik::platform {

// The platform name used in the device report and release checks, e.g. "linux-amd64".
std::string_view platformName();

// Full path of the running executable.
base::Result<std::string> executablePath();
// The current working directory.
base::Result<std::string> currentDir();
// `p` made absolute against the current directory and cleaned.
base::Result<std::string> absolutePath(std::string_view p);

// The value of an environment variable, or nothing when it is not set (an empty value is
// returned as the empty text). Names compare as the OS compares them.
std::optional<std::string> getEnv(std::string_view name);
// The value of an environment variable, or the empty text when unset.
std::string envValue(std::string_view name);
// Sets an environment variable for this process and the processes it starts later.
base::Error setEnv(std::string_view name, std::string_view value);

base::Result<std::string> hostName();

// Whether `ip` (an IPv4 or IPv6 literal, without brackets) is an address of this machine: a
// loopback address or one of its interfaces' addresses.
bool isLocalAddress(std::string_view ip);

// Whether the TCP connection from `peer`:`peerPort` to `local`:`localPort` (as the accepting side
// sees it) was opened by a process running as this process's own user. False whenever that
// cannot be told, e.g. for a peer on another machine.
bool tcpPeerIsSameUser(std::string_view local, uint16_t localPort, std::string_view peer,
                       uint16_t peerPort);

// Opens the null device on any standard descriptor (input, output, error) that is closed, so that
// no file the process opens later takes its number and receives its log lines. On Windows, where
// numbers are not reused that way, it makes the console show our UTF-8 output as UTF-8.
void ensureStandardDescriptors();
// The command-line arguments after the program's name, as UTF-8 (on Windows read from the UTF-16
// command line, since `argv` there is in the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);
int64_t processId();
// Names the calling thread for the system's tools (`ps -L`, `top -H`, debuggers). Linux keeps the
// first 15 bytes; Windows versions without thread descriptions ignore it.
void nameThisThread(const char* name);

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  int64_t size = 0;
};
// Status of `path`, following symbolic links unless `follow` is false. A missing path gives an
// error of kind kNotFound.
base::Result<FileInfo> statPath(std::string_view path, bool follow = true);

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself is a directory (a link to one is not)
};
// The entries of a directory except "." and "..", in ascending byte order of their names.
base::Result<std::vector<DirEntry>> listDir(std::string_view path);

// The whole content of a regular file of at most `maxBytes` bytes. A missing file gives an error
// of kind kNotFound; anything else at `path` (a FIFO, a device, a directory) and a larger file
// give an error without waiting or reading further. Symbolic links are followed.
base::Result<std::string> readFile(std::string_view path, size_t maxBytes);

// An open file. Move-only; closed when destroyed. Reads are by position, so one file can be read
// and written without seeking.
class File {
 public:
  static base::Result<File> openRead(std::string_view path);
  // Write-only, every write at the end; created with `mode` when missing.
  static base::Result<File> openAppend(std::string_view path, unsigned mode);
  // Write-only, created with `mode`; with `exclusive` nothing may exist at `path`, otherwise an
  // existing file is truncated.
  static base::Result<File> create(std::string_view path, unsigned mode, bool exclusive);
  // A new file with a unique name beginning with `prefix` in `dir`, mode 0600.
  static base::Result<File> createTemp(std::string_view dir, std::string_view prefix);

  File() = default;

  const std::string& path() const { return path_; }
  base::Result<int64_t> size() const;
  // Up to `n` bytes from `offset`; fewer only at the end of the file.
  base::Result<std::string> readAt(int64_t offset, size_t n) const {
    std::string out(n, '\0');
    base::Result<size_t> got = readInto(offset, out.data(), n);
    if (!got) return got.error();
    out.resize(*got);
    return out;
  }
  // Reads up to `n` bytes from `offset` into `buf`; returns how many, fewer only at the end.
  base::Result<size_t> readInto(int64_t offset, char* buf, size_t n) const;
  // Writes all of `data` unless an error stops it; returns the bytes written and the error.
  std::pair<size_t, base::Error> write(std::string_view data);
  // Flushes the file's data to the disk.
  base::Error sync();
  // Sets the permission bits (the umask does not apply).
  base::Error setMode(unsigned mode);
  // Closes the file; closing a closed file is an error, and so is using it.
  base::Error close();

 private:
  static base::Result<File> open(std::string_view path, int flags, unsigned mode);
  UniqueFd fd_;
  std::string path_;
};

// A new directory with a unique name beginning with `prefix` in `dir`, mode 0700.
base::Result<std::string> makeTempDir(std::string_view dir, std::string_view prefix);
// Creates one directory with `mode`; its parent must exist.
base::Error makeDir(std::string_view path, unsigned mode);
// Removes `path` and everything below it; a missing path is fine.
base::Error removeAll(std::string_view path);
// Moves `from` to `to`, failing when anything exists at `to`.
base::Error renameNoReplace(std::string_view from, std::string_view to);

// An exclusive lock on a file, held while the object lives; other holders, in this process or
// another, are refused until it is released. The file stays on disk.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  friend base::Result<std::optional<FileLock>> tryLock(std::string_view path);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};
// One attempt to lock `path` (created if missing): the lock, nothing when another holder has it,
// or an error.
base::Result<std::optional<FileLock>> tryLock(std::string_view path);

// Creates or truncates `path` with `mode` (for a new file) and writes `data`. With `durable` the
// data is flushed to the disk before returning.
base::Error writeFile(std::string_view path, std::string_view data, unsigned mode,
                      bool durable = false);
// Replaces `path` with a new file of `mode` holding `data`: written under a temporary name in the
// same directory, then renamed over `path`. Whatever was at `path` (its mode, a symbolic link) has
// no say in the new file, and readers see the old content or the new, never a part. With `durable`
// the data and the rename are flushed to the disk before returning.
base::Error replaceFile(std::string_view path, std::string_view data, unsigned mode,
                        bool durable = false);
// Flushes a directory's entries (names created, renamed or removed in it) to the disk.
base::Error syncDir(std::string_view path);
// Flushes everything written to the file system that holds `path` to the disk: one call for a
// whole tree of new files.
base::Error syncFileSystem(std::string_view path);
// Removes a file; a missing file is not an error.
base::Error removeFile(std::string_view path);
// Moves `from` over `to` atomically.
base::Error renameFile(std::string_view from, std::string_view to);

// Starts `argv` (argv[0] looked up on the search path) with its standard streams on the null
// device, in a new session, and does not wait for it.
base::Error startDetached(const std::vector<std::string>& argv);

// The command that hands `url` to the user's default browser: `xdg-open URL` on POSIX,
// `rundll32 url.dll,FileProtocolHandler URL` on Windows.
std::vector<std::string> browserCommand(std::string_view url);

// Creates `path` and any missing parents with `mode`; an existing directory is fine.
base::Error makeDirs(std::string_view path, unsigned mode);

}  // namespace drovik::platform
