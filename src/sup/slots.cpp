// Names of worker slots and the install key: the composite keys derived from plans and releases.
#include <string_view>

#include "base/crypto.h"
#include "base/hex.h"
#include "sup/records.h"

namespace drovik::sup {

// The key holds all three fields as a JSON string array, so a release rebuilt with a different
// SHA256 gets its own install.
std::string Release::key() const { return base::jsonStringArray({PackageID, Version, SHA256}); }

std::string Plan::scope() const {
  // With a release, the package and version join the scope, so a new version gets new slot names.
  if (!release) return SceneID;
  return base::jsonStringArray({SceneID, release->PackageID, release->Version});
}

std::string slotName(const std::string& device, const std::string& app, const std::string& scope,
                     int64_t slot) {
  // The digest is taken over device, app and scope, and its first 16 bytes, hex-encoded, name the
  // slot.
  const std::string digest = base::sha256(base::jsonStringArray({device, app, scope}));
  return "scene-" + base::hexEncode(std::string_view(digest).substr(0, 16)) + "-" +
         std::to_string(slot);
}

Worker Plan::workerSlot(const std::string& device, int64_t slot) const {
  Worker w;
  w.AppID = AppID;
  w.SceneID = SceneID;
  w.Slot = slot;
  if (release) {
    w.PackageID = release->PackageID;
    w.Version = release->Version;
  }
  w.Name = slotName(device, AppID, scope(), slot);
  return w;
}

bool Plan::matchesVersion(const Worker& w) const {
  // A plan without a release matches only workers that carry no package and no version.
  if (!release) return w.PackageID.empty() && w.Version.empty();
  return w.PackageID == release->PackageID && w.Version == release->Version;
}

}  // namespace drovik::sup
