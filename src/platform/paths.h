#pragma once

#include <string>
#include <string_view>

// Lexical path rules. Both rule sets are pure functions available on every host, so that each can
// be tested everywhere; the host's own set is reached through the unqualified names at the end.
namespace drovik::platform {

namespace posix_path {
// Absolute: begins with "/".
bool isAbs(std::string_view p);
// Shortest equivalent path: one separator between elements, "." elements removed, ".." resolved
// lexically (and dropped at the root); "" becomes ".".
std::string clean(std::string_view p);
// The non-empty elements joined with "/" and cleaned; "" when both are empty.
std::string join(std::string_view a, std::string_view b);
// Everything before the last separator, cleaned ("." when there is none).
std::string dir(std::string_view p);
}  // namespace posix_path

namespace windows_path {
// Absolute: a drive letter, a colon and a separator ("C:\x"), or a UNC path ("\\host\share").
// "\x" (no drive) and "C:x" (no separator) are relative.
bool isAbs(std::string_view p);
// Like posix_path::clean with "\" and "/" both separators and "\" written; the volume name (drive
// or UNC share) is kept in front.
std::string clean(std::string_view p);
std::string join(std::string_view a, std::string_view b);
std::string dir(std::string_view p);
}  // namespace windows_path

#ifdef _WIN32
namespace host_path = windows_path;
inline constexpr char kSeparator = '\\';
#else
namespace host_path = posix_path;
inline constexpr char kSeparator = '/';
#endif

inline bool pathIsAbs(std::string_view p) { return host_path::isAbs(p); }
inline std::string pathClean(std::string_view p) { return host_path::clean(p); }
inline std::string pathJoin(std::string_view a, std::string_view b) {
  return host_path::join(a, b);
}
inline std::string pathDir(std::string_view p) { return host_path::dir(p); }

}  // namespace drovik::platform
