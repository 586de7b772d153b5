/*
 * Converts between the UTF-8 used inside the daemon and the UTF-16 every Windows call takes, and
 * turns Windows error codes into base::Error values. widen underlies systemPath, which also makes
 * paths usable past the classic length limit; narrow underlies errorText, which winError pairs
 * with an error kind. quoteArg quotes one argument for a command line that CommandLineToArgvW
 * splits.
 */
#include "platform/windows/win_util.h"

namespace drovik::platform::win {

base::Result<std::wstring> widen(std::string_view utf8, std::string_view what) {
  const auto invalid = [&] {
    return base::Error(std::string(what.empty() ? "text" : what) + ": invalid argument");
  };
  // A NUL would end the string early at every Windows call, so any embedded NUL is refused.
  if (utf8.find('\0') != std::string_view::npos) return invalid();
  if (utf8.empty()) return std::wstring();
  // The first pass only sizes the result; with MB_ERR_INVALID_CHARS invalid UTF-8 returns 0 and is
  // refused.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return invalid();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

base::Result<std::wstring> systemPath(std::string_view path) {
  base::Result<std::wstring> w = widen(path, path);
  if (!w) return w.error();
  for (wchar_t& c : *w) {
    if (c == L'/') c = L'\\';
  }
  constexpr size_t kClassicLimit = 240;  // leaves room for a file name added by the system
  if (w->size() < kClassicLimit || w->starts_with(L"\\\\?\\")) return w;
  // GetFullPathNameW cleans "." and ".." and makes the path absolute, as the prefix requires.
  const DWORD n = ::GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  // If the full path cannot be had, the path goes on without the prefix.
  if (n == 0) return *w;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return *w;
  full.resize(got);
  // A UNC path \\server\share\x becomes \\?\UNC\server\share\x.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  // A failed conversion gives an empty string, not an error.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // System messages end in a line break, trimmed here.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code without a message still produces text naming its number.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

base::Error winError(std::string_view op, std::string_view path, DWORD code) {
  base::ErrorKind kind = base::ErrorKind::kOther;
  // Only these codes get a kind callers test for (missing, existing, denied); every other code is
  // kOther.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      kind = base::ErrorKind::kNotFound;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      kind = base::ErrorKind::kExists;
      break;
    case ERROR_ACCESS_DENIED:
      kind = base::ErrorKind::kPermission;
      break;
    default:
      break;
  }
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text += errorText(code);
  return base::Error(std::move(text), kind);
}

std::wstring quoteArg(std::wstring_view arg) {
  // An argument without blanks, tabs, line breaks or quotes goes as it is; an empty one needs the
  // quotes to count as an argument at all.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  // Backslashes are literal except before a quote: there each one is doubled, and the quote
  // escaped; the closing quote needs the trailing backslashes doubled as well.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace drovik::platform::win
