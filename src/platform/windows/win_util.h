#pragma once

// Small pieces every Windows source of the platform layer shares: UTF-8 <-> UTF-16 at the system
// boundary, system error texts, and an owned HANDLE.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace drovik::platform::win {

// UTF-8 to UTF-16. Invalid UTF-8 and a NUL character are errors naming `what`.
base::Result<std::wstring> widen(std::string_view utf8, std::string_view what = "");
// A path for the file system calls: UTF-16, "/" turned into "\", and a long path (beyond what the
// classic Win32 limit of 260 UTF-16 units allows) made absolute and given the "\\?\" prefix, so
// that deep package trees work without the system-wide long-path setting.
base::Result<std::wstring> systemPath(std::string_view path);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, without the trailing line break, e.g. "Access is denied.".
std::string errorText(DWORD code);
// An error "op path: reason" for a Windows error code, with the kind callers test for.
base::Error winError(std::string_view op, std::string_view path, DWORD code);
// The same for GetLastError().
inline base::Error lastError(std::string_view op, std::string_view path = "") {
  return winError(op, path, ::GetLastError());
}

inline HANDLE handleOf(const UniqueFd& fd) { return reinterpret_cast<HANDLE>(fd.get()); }
inline UniqueFd ownHandle(HANDLE h) {
  return UniqueFd(h == nullptr ? kInvalidFd : reinterpret_cast<NativeFd>(h));
}

// Quotes one argument so that CommandLineToArgvW (and the C runtime) give it back unchanged.
std::wstring quoteArg(std::wstring_view arg);

}  // namespace drovik::platform::win
