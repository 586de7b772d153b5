/*
 * Implements the record helpers: composite keys and worker naming from plans, the install-state
 * text mapping, and JSON reading and writing through base::writeObject and base::readObject. A
 * plan's scope feeds slotName. workerSlot combines that name with the release's package fields, so
 * matchesVersion holds for the worker it builds.
 */
#include "sup/records.h"

#include <string_view>

#include "base/crypto.h"
#include "base/hex.h"

namespace drovik::sup {

// ---- composite keys: slot names and the install key ----

std::string Release::key() const { return base::jsonStringArray({PackageID, Version, SHA256}); }

std::string Plan::scope() const {
  // Without a release the scope is the scene id alone. With a release, a new package id or version
  // gives new slot names, so the old version's workers are no longer wanted.
  if (!release) return SceneID;
  return base::jsonStringArray({SceneID, release->PackageID, release->Version});
}

std::string slotName(const std::string& device, const std::string& app, const std::string& scope,
                     int64_t slot) {
  // Hashing a JSON array keeps the parts apart, so device "a-b" with app "c" and device "a" with
  // app "b-c" get different names. The 16 digest bytes become 32 hex characters.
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
  if (!release) return w.PackageID.empty() && w.Version.empty();
  return w.PackageID == release->PackageID && w.Version == release->Version;
}

// ---- install states ----

std::string_view enumText(InstallState s) {
  switch (s) {
    case InstallState::installing:
      return "installing";
    case InstallState::ready:
      return "ready";
    case InstallState::failed:
      return "failed";
  }
  // Reached only for a value outside the three enumerators.
  return "installing";
}

bool parseEnum(std::string_view text, InstallState& out) {
  for (InstallState s : {InstallState::installing, InstallState::ready, InstallState::failed}) {
    if (text == enumText(s)) {
      out = s;
      return true;
    }
  }
  // out is left unchanged when the text matches no state.
  return false;
}

// ---- writing ----

void write(base::JsonWriter& w, const Worker& v) { base::writeObject(w, v); }
void write(base::JsonWriter& w, const Manifest& v) { base::writeObject(w, v); }
void write(base::JsonWriter& w, const Release& v) { base::writeObject(w, v); }
void write(base::JsonWriter& w, const Plan& v) { base::writeObject(w, v); }
void write(base::JsonWriter& w, const InstallStatus& v) { base::writeObject(w, v); }

void write(base::JsonWriter& w, const Report& v) { base::writeObject(w, v); }
void write(base::JsonWriter& w, const Status& v) { base::writeObject(w, v); }

// ---- reading ----

base::Error read(const base::Json& j, Worker& v) { return base::readObject(j, v); }
base::Error read(const base::Json& j, Manifest& v) { return base::readObject(j, v); }
base::Error read(const base::Json& j, Release& v) { return base::readObject(j, v); }
base::Error read(const base::Json& j, Plan& v) { return base::readObject(j, v); }
base::Error read(const base::Json& j, InstallStatus& v) { return base::readObject(j, v); }

base::Error read(const base::Json& j, std::optional<std::vector<Plan>>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  // Anything other than null or an array is a type error naming []Plan.
  if (!j.is_array()) return base::jsonTypeError(j, "[]Plan");
  std::vector<Plan> plans;
  plans.reserve(j.size());
  for (const auto& item : j) {
    Plan p;
    // The first bad plan returns its error and leaves v unchanged, since v is assigned only after
    // every item has been read.
    if (base::Error err = read(item, p)) return err;
    plans.push_back(std::move(p));
  }
  v = std::move(plans);
  return {};
}

}  // namespace drovik::sup
