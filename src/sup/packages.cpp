/*
 * Decides whether a release fits this device, and reads runtime versions. versionParts parses
 * strict three-part decimal versions, which versionAtLeast compares and probeRuntime uses to
 * accept a runtime's output. safeName and isDeviceName check package-relative paths.
 * validateRelease chains those checks with size, hash, platform, runtime and mode checks and
 * returns the first failure.
 */
#include "sup/packages.h"

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace drovik::sup {
namespace {

constexpr uint64_t kMaxVersionPart = 9007199254740991ULL;  // 2^53 - 1

// Only a-z change, one byte at a time, so multibyte UTF-8 sequences pass through untouched.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whether an element names a Windows device: its stem (the text before the first ".", trailing
// blanks ignored) is CON, NUL, PRN, AUX, CONIN$, CONOUT$, or COM/LPT followed by one digit 0-9
// or a superscript 1, 2 or 3.
bool isDeviceName(std::string_view element) {
  // Everything from the first dot on is ignored, so "con.txt" and "COM1.tar.gz" still count as
  // devices.
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string up = upperAscii(stem);
  if (up == "CON" || up == "NUL" || up == "PRN" || up == "AUX" || up == "CONIN$" ||
      up == "CONOUT$") {
    return true;
  }
  // With fewer than four characters there is no port, so a bare "COM" or "LPT" is an ordinary
  // name; "COM10" reaches the port test with two digits and is not a device.
  if (up.size() < 4 || (up.substr(0, 3) != "COM" && up.substr(0, 3) != "LPT")) return false;
  const std::string_view port = std::string_view(up).substr(3);
  if (port.size() == 1 && port[0] >= '0' && port[0] <= '9') return true;
  return port == "\xC2\xB9" || port == "\xC2\xB2" || port == "\xC2\xB3";
}

}  // namespace

std::optional<std::array<uint64_t, 3>> versionParts(std::string_view v) {
  std::array<uint64_t, 3> parts{};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = v.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const std::string_view part = v.substr(0, dot);
    if (part.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      // Signs, blanks and other non-digits are refused; leading zeros are accepted, so "01.0.0"
      // parses as 1.0.0.
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // The bound is tested before multiplying, so value * 10 + digit cannot wrap past UINT64_MAX.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    if (value > kMaxVersionPart) return std::nullopt;
    parts[static_cast<size_t>(i)] = value;
    if (dot != std::string_view::npos) v = v.substr(dot + 1);
  }
  return parts;
}

bool versionAtLeast(std::string_view actual, std::string_view minimum) {
  const auto a = versionParts(actual), m = versionParts(minimum);
  // std::array compares element by element, so 18.10.0 counts as at least 18.2.0 even though its
  // text sorts lower.
  return a && m && *a >= *m;
}

bool safeName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t pos = 0; pos < name.size();) {
    const base::DecodedRune d = base::decodeRune(name, pos);
    if (!d.valid || d.rune < 32) return false;
    pos += d.size;
  }
  if (name.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // When there is no further slash, slash - start is huge and substr stops at the end, giving
    // the last element. A leading, trailing or doubled slash yields an empty element and fails.
    const std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (element.back() == '.' || element.back() == ' ') return false;
    if (isDeviceName(element)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Error validateRelease(const Release& r, const RuntimeVersions& caps) {
  if (r.PackageID.empty() || r.Version.empty()) return base::Error("缺少发布包或版本");
  if (!base::isLowerHex(r.SHA256, 64)) return base::Error("无效的 SHA-256");
  if (r.Size < 1 || r.Size > kMaxPackageSize) {
    return base::errorf("ZIP 大小必须在 1 至 %d 字节之间", kMaxPackageSize);
  }
  if (r.Platform != "any" && r.Platform != platform::platformName()) {
    return base::errorf("不支持平台 %s", r.Platform);
  }
  const auto runtime = caps.find(r.manifest.Runtime);
  if (runtime == caps.end()) return base::errorf("缺少运行时 %s", r.manifest.Runtime);
  // A native runtime meets no minimum version at all. Any other runtime must report a parsable
  // version at least the minimum.
  if (!r.manifest.MinRuntimeVersion.empty() &&
      (r.manifest.Runtime == "native" ||
       !versionAtLeast(runtime->second, r.manifest.MinRuntimeVersion))) {
    return base::errorf("%s 需要 %s 或更高版本，设备版本为 %q", r.manifest.Runtime,
                        r.manifest.MinRuntimeVersion, runtime->second);
  }
  if (r.manifest.Mode != "ndjson" &&
      !(r.manifest.Mode == "legacy-node" && r.manifest.Runtime == "node")) {
    return base::Error("不支持的执行方式");
  }
  if (!safeName(r.manifest.Entry)) return base::Error("无效入口路径");
  return {};
}

namespace {
// A version line is short: a runtime that prints more is not one this system can use.
constexpr size_t kMaxProbeOutput = 4096;
}  // namespace

std::string probeRuntime(const base::Context& ctx, const std::string& executable,
                         std::string_view prefix) {
  if (executable.empty()) return "";
  base::Result<platform::CaptureResult> run =
      platform::runCapture(ctx, executable, {"--version"}, kMaxProbeOutput);
  if (!run || run->exitCode != 0) return "";
  std::string_view text = base::trimSpace(run->output);
  // The prefix is stripped only when present: with prefix "v", output "v20.1.0\n" trims and strips
  // to "20.1.0".
  if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  return versionParts(text) ? std::string(text) : "";
}

}  // namespace drovik::sup
