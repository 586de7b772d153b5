/*
 * Resolves program names against PATH and PATHEXT and starts processes with CreateProcessW.
 * createProcess widens and quotes the arguments, builds an optional environment block, and, unless
 * the request is detached, gives the child NUL as stdin and one handle (or NUL) as both stdout and
 * stderr, passing only those handles through an attribute list. makeOutputPipe creates a named
 * pipe whose overlapped read end stays in this process and whose synchronous, inheritable write
 * end is meant for a child. lookPath and startDetached run findProgram before createProcess.
 */
#include "platform/windows/spawn.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace drovik::platform::win {
namespace {

// Upper-cases a variable name the way the system compares names.
std::wstring nameKey(std::wstring_view entry) {
  // "=C:=C:\dir" entries keep their leading "=" as part of the name.
  const size_t eq = entry.find(L'=', 1);
  // For "Path=x" the '=' at index 4 gives "PATH". The search starts at 1, so "=C:=C:\dir" gives
  // "=C:". An entry with no '=' is its own key.
  std::wstring key(entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq));
  if (!key.empty()) ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

// "NAME=value" entries as a UTF-16 block; a later entry replaces an earlier one of the same name
// (names compare case-insensitively), in the earlier one's place.
base::Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  // Maps each upper-cased name to its index in entries. {"Path=a", "PATH=b"} leaves one entry,
  // "PATH=b", at index 0.
  std::map<std::wstring, size_t> seen;
  for (const std::string& e : env) {
    base::Result<std::wstring> w = widen(e, "environment entry");
    if (!w) return w.error();
    const std::wstring key = nameKey(*w);
    if (auto it = seen.find(key); it != seen.end()) {
      entries[it->second] = std::move(*w);
    } else {
      seen[key] = entries.size();
      entries.push_back(std::move(*w));
    }
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // With no entries the block still needs two terminating NULs.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

UniqueFd openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Inheritable, so the child can receive it as a standard handle.
  return ownHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
}

bool isProgramFile(const std::string& path) {
  base::Result<FileInfo> info = statPath(path);
  return info && !info->isDir;
}

std::vector<std::string> programExtensions() {
  std::string list = envValue("PATHEXT");
  // Used when PATHEXT is unset or empty.
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  size_t start = 0;
  // The `<=` still handles the text after the last ';'. Empty segments are skipped. ".EXE;bat"
  // gives ".exe" and ".bat".
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string ext = list.substr(start, end - start);
    if (!ext.empty()) {
      if (ext[0] != '.') ext.insert(ext.begin(), '.');
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      exts.push_back(ext);
    }
    start = end + 1;
  }
  return exts;
}

// `file` itself when its extension is an executable one, else the first `file` + extension.
std::optional<std::string> withExtension(const std::string& file,
                                         const std::vector<std::string>& exts) {
  const size_t dot = file.rfind('.');
  const size_t sep = file.find_last_of("\\/");
  // The dot must follow the last separator, so "dir.v1\tool" has no extension.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    std::string ext = file.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A listed extension is accepted only if the path exists and is not a directory. Otherwise
    // each extension is appended in order, so "app.v2" tries "app.v2.com", then "app.v2.exe", and
    // so on.
    if (std::find(exts.begin(), exts.end(), ext) != exts.end() && isProgramFile(file)) return file;
  }
  for (const std::string& ext : exts) {
    if (isProgramFile(file + ext)) return file + ext;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> findProgram(const std::string& name, const std::string& dir) {
  const std::vector<std::string> exts = programExtensions();
  // A name with a drive colon or a separator is never searched in PATH; a relative one is joined
  // onto dir when dir is given.
  if (name.find_first_of(":\\/") != std::string::npos) {
    const std::string file = pathIsAbs(name) || dir.empty() ? name : pathJoin(dir, name);
    if (std::optional<std::string> found = withExtension(file, exts)) return *found;
    return base::errorf("exec: %q: file does not exist", name);
  }
  const std::string path = envValue("PATH");
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    // Quotes around a PATH entry are removed so entries containing spaces still join correctly.
    // Only PATH entries are searched.
    entry.erase(std::remove(entry.begin(), entry.end(), '"'), entry.end());
    start = end + 1;
    if (entry.empty()) continue;
    if (std::optional<std::string> found = withExtension(pathJoin(entry, name), exts)) {
      return *found;
    }
  }
  // The doubled '%' formats as a single literal '%'.
  return base::errorf("exec: %q: executable file not found in %%PATH%%", name);
}

base::Result<OutputPipe> makeOutputPipe() {
  static std::atomic<uint64_t> counter{0};
  base::Result<std::string> nonce = base::randomBytes(8);
  if (!nonce) return nonce.error();
  // The process id, a counter and a random nonce make the name unique.
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists.
  const std::string name = base::format("\\\\.\\pipe\\drovik-out-%d-%d-%s",
                                        static_cast<int64_t>(::GetCurrentProcessId()),
                                        static_cast<int64_t>(counter++), base::hexEncode(*nonce));
  base::Result<std::wstring> wname = widen(name);
  if (!wname) return wname.error();
  OutputPipe p;
  // A single inbound instance with a 65536-byte input buffer. The read end is overlapped so its
  // reads can complete on an I/O completion port.
  p.read = ownHandle(::CreateNamedPipeW(
      wname->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!p.read) return lastError("pipe");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The client end is opened on the same name after the server exists. It is synchronous and
  // inheritable so a child can write to it directly.
  p.write =
      ownHandle(::CreateFileW(wname->c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!p.write) return lastError("pipe");
  return p;
}

base::Result<Spawned> createProcess(const SpawnRequest& r) {
  // File and path not found map to kNotFound; every other code maps to kOther.
  const auto startError = [&](DWORD code) {
    return base::Error(base::format("fork/exec %s: %s", r.path, errorText(code)),
                       code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                           ? base::ErrorKind::kNotFound
                           : base::ErrorKind::kOther);
  };
  base::Result<std::wstring> app = widen(r.path, r.path);
  if (!app) return app.error();
  base::Result<std::wstring> first = widen(r.exec, r.exec);
  if (!first) return first.error();
  // The command line starts with r.exec as the caller gave it, while r.path names the file that
  // actually runs.
  std::wstring cmdline = quoteArg(*first);
  for (const std::string& a : r.args) {
    base::Result<std::wstring> w = widen(a, "argument");
    if (!w) return w.error();
    cmdline += L' ';
    cmdline += quoteArg(*w);
  }
  std::optional<std::wstring> dir;
  if (!r.dir.empty()) {
    base::Result<std::wstring> d = widen(r.dir, r.dir);
    if (!d) return d.error();
    dir = std::move(*d);
  }
  std::optional<std::wstring> envBlock;
  // With no env, CreateProcessW gives the child this process's environment.
  if (r.env != nullptr) {
    base::Result<std::wstring> b = environmentBlock(*r.env);
    if (!b) return b.error();
    envBlock = std::move(*b);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (r.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  UniqueFd nullIn, nullOut;
  std::vector<HANDLE> inherit;
  std::vector<char> attrBuf;
  // Required because any block built here is UTF-16.
  DWORD flags = r.flags | CREATE_UNICODE_ENVIRONMENT;
  // A detached child gets no standard handles, no attribute list and no inherited handles.
  if (r.detached) {
    flags |= DETACHED_PROCESS;
  } else {
    nullIn = openNullDevice(GENERIC_READ);
    if (!nullIn) return lastError("open", "NUL");
    HANDLE out = r.output;
    if (out == nullptr) {
      nullOut = openNullDevice(GENERIC_WRITE);
      if (!nullOut) return lastError("open", "NUL");
      out = handleOf(nullOut);
    }
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handleOf(nullIn);
    si.StartupInfo.hStdOutput = out;
    // Both streams share one handle, so stdout and stderr arrive interleaved in one stream.
    si.StartupInfo.hStdError = out;
    inherit = {handleOf(nullIn), out};
    // Only these handles reach the child, whatever else is inheritable in this process.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The first call only reports the required size; the second call initializes the buffer.
    attrBuf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return lastError("InitializeProcThreadAttributeList");
    }
    if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherit.data(), inherit.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      ::DeleteProcThreadAttributeList(si.lpAttributeList);
      return lastError("UpdateProcThreadAttribute");
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const auto create = [&](DWORD f) {
    return ::CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr,
                            r.detached ? FALSE : TRUE, f,
                            envBlock ? static_cast<void*>(envBlock->data()) : nullptr,
                            dir ? dir->c_str() : nullptr, &si.StartupInfo, &pi);
  };
  // When breakaway fails with access denied, the process is started a second time without
  // CREATE_BREAKAWAY_FROM_JOB.
  BOOL ok = create(r.breakaway ? flags | CREATE_BREAKAWAY_FROM_JOB : flags);
  if (!ok && r.breakaway && ::GetLastError() == ERROR_ACCESS_DENIED) {
    ok = create(flags);  // the job this process runs in forbids breaking away
  }
  // Saved before DeleteProcThreadAttributeList can change the last error.
  const DWORD err = ::GetLastError();
  if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) {
    // Only when a directory was requested is ERROR_DIRECTORY reported as a failed chdir.
    if (err == ERROR_DIRECTORY && !r.dir.empty()) {
      return base::errorf("chdir %s: %s", r.dir, errorText(err));
    }
    return startError(err);
  }
  Spawned s;
  s.process = ownHandle(pi.hProcess);
  s.thread = ownHandle(pi.hThread);
  s.pid = pi.dwProcessId;
  return s;
}

}  // namespace drovik::platform::win

namespace drovik::platform {

base::Result<std::string> lookPath(const std::string& name) { return win::findProgram(name, ""); }

base::Error startDetached(const std::vector<std::string>& argv) {
  // An empty argv fails before any lookup.
  if (argv.empty()) return base::Error("exec: no command");
  base::Result<std::string> path = win::findProgram(argv[0], "");
  if (!path) return path.error();
  win::SpawnRequest r;
  r.exec = argv[0];
  r.path = *path;
  r.args.assign(argv.begin() + 1, argv.end());
  r.detached = true;
  // The child starts in its own process group and with no console, since detached is set.
  r.flags = CREATE_NEW_PROCESS_GROUP;
  base::Result<win::Spawned> s = win::createProcess(r);
  return s ? base::Error() : s.error();
}

}  // namespace drovik::platform
