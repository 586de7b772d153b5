#pragma once

#include <string>

#include "sup/records.h"

namespace drovik::sup {

// The Python interpreter to use: `configured` when set, else the first candidate found on the
// search path, else "".
std::string pythonExecutable(const std::string& configured);

// The runtimes available on this device and their versions.
RuntimeVersions runtimeCapabilities(const std::string& dir, const std::string& python);

}  // namespace drovik::sup
