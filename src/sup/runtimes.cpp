/*
 * Chooses the Python interpreter and finds which worker runtimes this device offers. Nothing is
 * reported unless the host script is a regular file. node and native are reported only when node
 * answers with 22.0.0 or later, and Python only when it also answers with 3.0.0 or later.
 */
#include "sup/runtimes.h"

#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "sup/packages.h"

namespace drovik::sup {

std::string pythonExecutable(const std::string& configured) {
  if (!configured.empty()) {
    // A configured name that is not found gives "" without trying the default candidates.
    base::Result<std::string> found = platform::lookPath(configured);
    return found ? *found : "";
  }
  for (const char* candidate : {"python3", "python"}) {
    base::Result<std::string> found = platform::lookPath(candidate);
    if (!found) continue;
    // The Windows store's stand-ins open the store instead of running Python.
    if (base::foldKey(*found).find("\\windowsapps\\") != std::string::npos) continue;
    return *found;
  }
  return "";
}

RuntimeVersions runtimeCapabilities(const std::string& dir, const std::string& python) {
  RuntimeVersions caps;
  const base::Result<platform::FileInfo> host =
      platform::statPath(platform::pathJoin(dir, kHostScript));
  if (!host || !host->isRegular) return caps;
  // Both probes share one 5-second deadline, so a slow node leaves less time for Python.
  auto [ctx, cancel] =
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(5));
  const std::string node = probeRuntime(ctx, "node", "v");
  if (!versionAtLeast(node, "22.0.0")) {
    cancel();
    return caps;
  }
  caps["node"] = node;
  // native needs no interpreter version, so it is listed with an empty version once node
  // qualifies.
  caps["native"] = "";
  const std::string py = probeRuntime(ctx, python, "Python ");
  if (versionAtLeast(py, "3.0.0")) caps["python"] = py;
  cancel();
  return caps;
}

}  // namespace drovik::sup
