/*
 * Turns a runs directory into the keeper pipe's name and checks that a process runs as this
 * process's user by comparing the SIDs of the two tokens. pipeName makes the path absolute, uses
 * backslashes, trims trailing separators and lower-cases it, then hashes it, so every spelling of
 * one directory gives the same name. handleText and parseHandle carry handle values through
 * messages as plain decimal numbers.
 */
#include "platform/windows/keeper_pipe.h"

#include <charconv>
#include <memory>

#include "base/crypto.h"
#include "platform/platform.h"

namespace drovik::platform::keeper {
namespace {

// The TOKEN_USER of `process`, or null.
std::unique_ptr<char[]> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return nullptr;
  const UniqueFd token = win::ownHandle(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  // The sizing call above is expected to fail and only report the size, so its result is ignored;
  // a size of zero is the sign that the token could not be read.
  if (size == 0) return nullptr;
  auto info = std::make_unique<char[]>(size);  // new[] aligns for any fundamental type
  if (!::GetTokenInformation(raw, TokenUser, info.get(), size, &size)) return nullptr;
  return info;
}

}  // namespace

base::Result<std::wstring> pipeName(const std::string& runsDir) {
  base::Result<std::string> abs = absolutePath(runsDir);
  if (!abs) return abs.error();
  base::Result<std::wstring> path = win::widen(*abs, runsDir);
  if (!path) return path.error();
  std::wstring& p = *path;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();  // but keep "C:\"
  // Windows compares names without regard to case, so the name must not either.
  if (!p.empty()) {
    // With no output buffer this returns the length needed in UTF-16 units; the second call fills
    // a buffer of exactly that length.
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, p.data(),
                                  static_cast<int>(p.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return win::lastError("lower-case", *abs);
    std::wstring lower(static_cast<size_t>(n), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, p.data(),
                        static_cast<int>(p.size()), lower.data(), n, nullptr, nullptr, 0) <= 0) {
      return win::lastError("lower-case", *abs);
    }
    p = std::move(lower);
  }
  // The hash keeps the name a fixed 64 hex digits however long the path is.
  const std::string digest = base::sha256Hex(win::narrow(p));
  return L"\\\\.\\pipe\\drovik-keeper-" + std::wstring(digest.begin(), digest.end());
}

bool isSameUser(HANDLE process) {
  const std::unique_ptr<char[]> peer = tokenUser(process);
  const std::unique_ptr<char[]> self = tokenUser(::GetCurrentProcess());
  // A token that cannot be read on either side counts as another user.
  if (!peer || !self) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(peer.get())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(self.get())->User.Sid) != FALSE;
}

bool isSameUser(DWORD processId) {
  const UniqueFd process =
      win::ownHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  return process && isSameUser(win::handleOf(process));
}

std::string handleText(HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

bool parseHandle(std::string_view text, HANDLE* h) {
  uintptr_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end rejects trailing text such as "12x", and from_chars fails on a leading sign or
  // space.
  if (text.empty() || ec != std::errc() || ptr != end) return false;
  *h = reinterpret_cast<HANDLE>(value);
  return true;
}

}  // namespace drovik::platform::keeper
