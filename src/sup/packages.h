#pragma once

// Release packages: which releases this device can run, and the runtimes it offers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "sup/records.h"

namespace drovik::sup {

inline constexpr std::string_view kHostScript = "package-host.mjs";
inline constexpr int64_t kMaxPackageSize = 134217728;  // 128 MiB

// The three numbers of a version "A.B.C" (decimal digits only, each at most 2^53 - 1), or nothing.
std::optional<std::array<uint64_t, 3>> versionParts(std::string_view v);
// Whether `actual` is at least `minimum`; false when either is not a valid version.
bool versionAtLeast(std::string_view actual, std::string_view minimum);

// Whether a "/"-separated relative name is acceptable as a file inside a package on every
// platform: no empty, "." or ".." elements, none of \ : * ? " < > |, no control characters, no
// element ending in "." or a blank, no Windows device names (CON, NUL, PRN, AUX, CONIN$,
// CONOUT$, COM0-9, LPT0-9 and the superscript COM/LPT ports), valid UTF-8.
bool safeName(std::string_view name);

// Whether this device, with runtimes `caps`, can run release `r`; the first failing check's
// message otherwise.
base::Error validateRelease(const Release& r, const RuntimeVersions& caps);

// The version a runtime reports for `--version` (with `prefix` removed), or "" when it cannot be
// run, fails, is killed at the context's deadline or prints no valid version.
std::string probeRuntime(const base::Context& ctx, const std::string& executable,
                         std::string_view prefix);

}  // namespace drovik::sup
