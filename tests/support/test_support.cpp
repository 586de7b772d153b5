// The parts of the test support that are the same on every system.
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace drovik::testing {

// Reads at most 1 GiB (1 << 30 bytes). A failure becomes an exception naming the path and the
// platform's error text.
std::string readFileOrDie(const std::string& path) {
  base::Result<std::string> text = platform::readFile(path, size_t{1} << 30);
  if (!text) throw std::runtime_error("cannot read " + path + ": " + text.error().text());
  return *text;
}

std::string drovikBinary() {
  // DROVIK_TEST_BINARY runs the tests against another build (an older one, to see a test fail).
  const char* other = std::getenv("DROVIK_TEST_BINARY");
  // An empty DROVIK_TEST_BINARY counts as unset, so the build's own DROVIK_BINARY is used.
  return other != nullptr && *other != 0 ? other : DROVIK_BINARY;
}

bool isManagedVariable(const std::string& entry) {
  // Each prefix is tested only at position 0 (rfind with pos 0). CLI_NAME= carries its equals
  // sign, so it matches that one name and not a longer one such as CLI_NAMES.
  for (const char* prefix : {"VELKOR_", "DROVIK_", "WORKER_", "CLI_NAME="}) {
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> buildEnv(const RunOptions& opts) {
  // A std::map keeps one value per name, and a later assignment replaces an earlier one. The
  // result comes out sorted by name.
  std::map<std::string, std::string> env;
  for (const std::string& entry : platform::environment()) {
    if (opts.cleanManagementEnv && isManagedVariable(entry)) continue;
    const size_t eq = entry.find('=');
    // Inherited entries without an '=' are dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    // A nullopt value removes the variable, even one inherited from this process.
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string Background::out() const {
  // A read failure, such as before the child has written anything, yields empty text instead of an
  // exception, so polling callers simply see nothing yet.
  try {
    return readFileOrDie(dir_ / "out");
  } catch (...) {
    return "";
  }
}

std::string Background::err() const {
  try {
    return readFileOrDie(dir_ / "err");
  } catch (...) {
    return "";
  }
}

bool Background::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return (out() + err()).find(needle) != std::string::npos; }, timeout);
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One last check at the deadline, so a condition that turns true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace drovik::testing
