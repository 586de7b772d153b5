#include "sup/records.h"

namespace drovik::sup {

// ---- writing ----

void writeFields(base::JsonWriter& w, const Worker& v) {
  w.key("name").string(v.Name);
  w.key("appId").string(v.AppID);
  w.key("sceneId").string(v.SceneID);
  w.key("slot").integer(v.Slot);
  w.key("running").boolean(v.Running);
  w.key("pid").integer(v.PID);
  if (v.Draining) w.key("draining").boolean(true);
  if (!v.PackageID.empty()) w.key("packageId").string(v.PackageID);
  if (!v.Version.empty()) w.key("version").string(v.Version);
}

void write(base::JsonWriter& w, const Worker& v) {
  w.beginObject();
  writeFields(w, v);
  w.endObject();
}

void writeFields(base::JsonWriter& w, const Manifest& v) {
  w.key("entry").string(v.Entry);
  if (v.Args && !v.Args->empty()) w.key("args").stringList(*v.Args);
  w.key("runtime").string(v.Runtime);
  w.key("mode").string(v.Mode);
  if (!v.MinRuntimeVersion.empty()) w.key("minRuntimeVersion").string(v.MinRuntimeVersion);
}

void write(base::JsonWriter& w, const Manifest& v) {
  w.beginObject();
  writeFields(w, v);
  w.endObject();
}

void write(base::JsonWriter& w, const Release& v) {
  w.beginObject();
  w.key("packageId").string(v.PackageID);
  w.key("version").string(v.Version);
  w.key("platform").string(v.Platform);
  w.key("sha256").string(v.SHA256);
  w.key("size").integer(v.Size);
  w.key("downloadPath").string(v.DownloadPath);
  w.key("manifest");
  write(w, v.manifest);
  w.endObject();
}

void write(base::JsonWriter& w, const Plan& v) {
  w.beginObject();
  w.key("appId").string(v.AppID);
  w.key("sceneId").string(v.SceneID);
  w.key("taskType").string(v.TaskType);
  w.key("impleMethod").string(v.ImpleMethod);
  w.key("programKey").string(v.ProgramKey);
  w.key("minInstances").integer(v.Min);
  w.key("maxInstances").integer(v.Max);
  w.key("target").integer(v.Target);
  if (v.BusyWorkers && !v.BusyWorkers->empty()) w.key("busyWorkers").stringList(*v.BusyWorkers);
  if (v.MissingProgram) w.key("missingProgram").boolean(true);
  if (v.release) {
    w.key("release");
    write(w, *v.release);
  }
  w.endObject();
}

void write(base::JsonWriter& w, const InstallStatus& v) {
  w.beginObject();
  w.key("packageId").string(v.PackageID);
  w.key("version").string(v.Version);
  w.key("sha256").string(v.SHA256);
  w.key("status").string(v.Status);
  if (!v.Error.empty()) w.key("error").string(v.Error);
  w.endObject();
}

void writeFields(base::JsonWriter& w, const Report& v) {
  w.key("protocol").integer(v.Protocol);
  w.key("name").string(v.Name);
  w.key("host").string(v.Host);
  w.key("pid").integer(v.PID);
  w.key("programs").beginArray();
  for (const auto& p : v.Programs) meta::write(w, p);
  w.endArray();
  w.key("workers").beginArray();
  for (const auto& x : v.Workers) write(w, x);
  w.endArray();
  w.key("platform").string(v.Platform);
  w.key("runtimes").stringList(v.Runtimes);
  w.key("runtimeVersions").stringMap(v.RuntimeVersions);
  w.key("releases").beginArray();
  for (const auto& r : v.Releases) write(w, r);
  w.endArray();
}

void write(base::JsonWriter& w, const Report& v) {
  w.beginObject();
  writeFields(w, v);
  w.endObject();
}

void write(base::JsonWriter& w, const Status& v) {
  w.beginObject();
  writeFields(w, static_cast<const Report&>(v));
  w.key("legacyDescriptors").boolean(v.LegacyDescriptors);
  w.key("plans");
  if (v.Plans) {
    w.beginArray();
    for (const auto& p : *v.Plans) write(w, p);
    w.endArray();
  } else {
    w.null();
  }
  w.key("warnings").stringList(v.Warnings);
  w.key("lastSync").time(v.LastSync);
  if (!v.Error.empty()) w.key("error").string(v.Error);
  w.key("stopping").boolean(v.Stopping);
  w.endObject();
}

// ---- reading ----

void readFields(base::ObjectReader& r, Worker& v) {
  r.str("name", v.Name).str("appId", v.AppID).str("sceneId", v.SceneID).i64("slot", v.Slot);
  r.boolean("running", v.Running).i64("pid", v.PID).boolean("draining", v.Draining);
  r.str("packageId", v.PackageID).str("version", v.Version);
}

void readFields(base::ObjectReader& r, Manifest& v) {
  r.str("entry", v.Entry).strList("args", v.Args).str("runtime", v.Runtime).str("mode", v.Mode);
  r.str("minRuntimeVersion", v.MinRuntimeVersion);
}

base::Error read(const base::Json& j, Worker& v) {
  base::ObjectReader r(j, "Worker");
  readFields(r, v);
  return r.error();
}

base::Error read(const base::Json& j, Manifest& v) {
  base::ObjectReader r(j, "Manifest");
  readFields(r, v);
  return r.error();
}

base::Error read(const base::Json& j, Release& v) {
  base::ObjectReader r(j, "Release");
  r.str("packageId", v.PackageID).str("version", v.Version).str("platform", v.Platform);
  r.str("sha256", v.SHA256).i64("size", v.Size).str("downloadPath", v.DownloadPath);
  r.custom("manifest", [&](const base::Json& m) { return read(m, v.manifest); });
  return r.error();
}

base::Error read(const base::Json& j, Plan& v) {
  base::ObjectReader r(j, "Plan");
  r.str("appId", v.AppID).str("sceneId", v.SceneID).str("taskType", v.TaskType);
  r.str("impleMethod", v.ImpleMethod).str("programKey", v.ProgramKey);
  r.i64("minInstances", v.Min).i64("maxInstances", v.Max).i64("target", v.Target);
  r.strList("busyWorkers", v.BusyWorkers).boolean("missingProgram", v.MissingProgram);
  r.custom("release", [&](const base::Json& rel) {
    auto release = std::make_shared<Release>();
    base::Error err = read(rel, *release);
    if (!err) v.release = std::move(release);
    return err;
  });
  return r.error();
}

base::Error read(const base::Json& j, InstallStatus& v) {
  base::ObjectReader r(j, "InstallStatus");
  r.str("packageId", v.PackageID).str("version", v.Version).str("sha256", v.SHA256);
  r.str("status", v.Status).str("error", v.Error);
  return r.error();
}

base::Error read(const base::Json& j, std::optional<std::vector<Plan>>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  if (!j.is_array()) return base::jsonTypeError(j, "[]Plan");
  std::vector<Plan> plans;
  plans.reserve(j.size());
  for (const auto& item : j) {
    Plan p;
    if (base::Error err = read(item, p)) return err;
    plans.push_back(std::move(p));
  }
  v = std::move(plans);
  return {};
}

}  // namespace drovik::sup
