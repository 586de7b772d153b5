/*
 * Lexical path rules for POSIX and Windows, worked on strings alone without touching the file
 * system. Both rule sets go through cleanElements, which splits on a separator predicate, drops
 * empty and "." elements, resolves ".." against the previous kept element and rejoins with one
 * separator. The Windows functions first split off the volume name found by windowsVolumeLen (a
 * drive "C:" or "\\host\share"), clean only the remainder, and put the volume back in front with
 * its slashes turned into backslashes.
 */
#include "platform/paths.h"

#include <vector>

namespace drovik::platform {
namespace {

// The lexical clean shared by both rule sets: `rooted` paths drop ".." at the root.
std::string cleanElements(std::string_view p, bool (*isSep)(char), char sep) {
  const bool rooted = !p.empty() && isSep(p[0]);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !isSep(p[j])) ++j;
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the previous element unless that is itself a kept "..". In a relative path
      // with nothing to cancel it is kept, so "a/../.." becomes "..", while "/.." becomes "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result;
  if (rooted) result.push_back(sep);
  for (size_t k = 0; k < out.size(); ++k) {
    if (k != 0) result.push_back(sep);
    result.append(out[k]);
  }
  // Only an empty relative result reaches here, since a rooted one holds at least the separator;
  // "a/.." gives ".".
  if (result.empty()) result = ".";
  return result;
}

bool posixSep(char c) { return c == '/'; }
bool windowsSep(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume name: "C:" or "\\host\share".
size_t windowsVolumeLen(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  // A UNC prefix needs two leading separators followed by a host whose first character is neither
  // a separator nor '.'.
  if (p.size() >= 3 && windowsSep(p[0]) && windowsSep(p[1]) && !windowsSep(p[2]) && p[2] != '.') {
    // \\host\share: the host, a separator, the share.
    size_t n = 2;
    while (n < p.size() && !windowsSep(p[n])) ++n;
    // Without a separator after the host, or with an empty share name as in "\\h\\x", the text is
    // not a volume and 0 is returned.
    if (n >= p.size()) return 0;
    ++n;
    if (n >= p.size() || windowsSep(p[n])) return 0;
    while (n < p.size() && !windowsSep(p[n])) ++n;
    // n stops at the separator after the share or at the end: "\\h\s\x" gives 5, the volume
    // "\\h\s".
    return n;
  }
  return 0;
}

}  // namespace

namespace posix_path {

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string clean(std::string_view p) { return cleanElements(p, posixSep, '/'); }

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return clean(s);
}

std::string dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  // Keeping the slash in the prefix makes "/a" give "/" rather than "."; with no slash the empty
  // view cleans to ".".
  return clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

}  // namespace posix_path

namespace windows_path {

bool isAbs(std::string_view p) {
  const size_t vol = windowsVolumeLen(p);
  if (vol == 0) return false;
  // A UNC volume counts as absolute even with nothing after the share.
  if (windowsSep(p[0])) return true;  // UNC
  return p.size() > vol && windowsSep(p[vol]);
}

std::string clean(std::string_view p) {
  const size_t vol = windowsVolumeLen(p);
  std::string volume(p.substr(0, vol));
  for (auto& c : volume) {
    if (c == '/') c = '\\';
  }
  const std::string_view rest = p.substr(vol);
  if (rest.empty()) {
    if (vol > 2) return volume;  // a UNC share alone
    return volume + ".";
  }
  std::string cleaned = cleanElements(rest, windowsSep, '\\');
  if (vol > 2 && cleaned == ".") return volume;
  return volume + cleaned;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  // A bare drive ("C:") joins without a separator, as "C:" + "x" names x relative to the drive.
  if (!(a.size() == 2 && windowsVolumeLen(a) == 2)) s.push_back('\\');
  s.append(b);
  return clean(s);
}

std::string dir(std::string_view p) {
  const size_t vol = windowsVolumeLen(p);
  size_t i = p.size();
  while (i > vol && !windowsSep(p[i - 1])) --i;
  std::string d = clean(p.substr(vol, i - vol));
  // For a UNC share the "." from an empty remainder is dropped, so "\\h\s" returns the share
  // alone; a drive keeps it, so "C:x" gives "C:.".
  if (d == "." && vol > 2) d = "";
  return std::string(p.substr(0, vol)) + d;
}

}  // namespace windows_path
}  // namespace drovik::platform
