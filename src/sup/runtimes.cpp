#include "sup/runtimes.h"

namespace drovik::sup {

// Packaged workers are not run by this build yet, so no runtime is announced.
std::string pythonExecutable(const std::string& configured) { return configured; }

RuntimeVersions runtimeCapabilities(const std::string&, const std::string&) { return {}; }

}  // namespace drovik::sup
