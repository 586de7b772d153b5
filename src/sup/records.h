#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "meta/meta.h"

// The records the device exchanges with the management server and shows locally, with their JSON
// forms. Writing follows the wire rules of base::JsonWriter (key order as in the field tables at
// the end, empty optional fields left out, never-set lists as null); reading follows
// base::ObjectReader. Writer and reader walk the same table (base/json_fields.h).
namespace drovik::sup {

struct Worker {
  std::string Name;
  std::string AppID;
  std::string SceneID;
  int64_t Slot = 0;
  bool Running = false;
  int64_t PID = 0;
  bool Draining = false;  // omitted when false
  std::string PackageID;  // omitted when empty
  std::string Version;    // omitted when empty

  bool operator==(const Worker&) const = default;
};

struct Manifest {
  std::string Entry;
  std::optional<std::vector<std::string>> Args;  // omitted when empty; null vs [] kept when read
  std::string Runtime;
  std::string Mode;
  std::string MinRuntimeVersion;  // omitted when empty
};

// Runtime name to version ("" for the built-in native runtime).
using RuntimeVersions = std::map<std::string, std::string>;

struct Release {
  std::string PackageID;
  std::string Version;
  std::string Platform;
  std::string SHA256;
  int64_t Size = 0;
  std::string DownloadPath;
  Manifest manifest;

  // The install key: the compact JSON array of PackageID, Version and SHA256.
  std::string key() const;
};

struct Plan {
  std::string AppID;
  std::string SceneID;
  std::string TaskType;
  std::string ImpleMethod;
  std::string ProgramKey;
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Target = 0;
  std::optional<std::vector<std::string>> BusyWorkers;  // omitted when empty
  bool MissingProgram = false;                          // omitted when false
  // Omitted when absent. Shared between copies of the plan and never changed once read.
  std::shared_ptr<const Release> release;

  // The worker of this plan in `slot` on device `device`: app, scene, slot, the release's package
  // id and version, and the derived name.
  Worker workerSlot(const std::string& device, int64_t slot) const;
  // With a release: the worker runs this release's package id and version. Without: the worker
  // runs no package.
  bool matchesVersion(const Worker& w) const;
  // The scope of this plan's worker slots: the scene id, or with a release the JSON array of
  // scene id, package id and version.
  std::string scope() const;
  // Plans with equal fields but releases read apart compare unequal: good enough to tell that
  // nothing changed.
  bool operator==(const Plan&) const = default;
};

// The plans of one heartbeat reply, shared read-only by the supervisor and its snapshots.
using PlanList = std::shared_ptr<const std::vector<Plan>>;

// Where a release install stands; written as "installing", "ready" or "failed".
enum class InstallState { installing, ready, failed };
std::string_view enumText(InstallState s);
bool parseEnum(std::string_view text, InstallState& out);

struct InstallStatus {
  std::string PackageID;
  std::string Version;
  std::string SHA256;
  InstallState Status = InstallState::installing;
  std::string Error;  // omitted when empty

  bool operator==(const InstallStatus&) const = default;
};

struct Report {
  int64_t Protocol = 3;
  std::string Name;
  std::string Host;
  int64_t PID = 0;
  std::vector<meta::Program> Programs;
  std::vector<Worker> Workers;
  std::string Platform;
  std::vector<std::string> Runtimes;
  std::map<std::string, std::string> RuntimeVersions;
  std::vector<InstallStatus> Releases;

  bool operator==(const Report&) const = default;
};

struct Status : Report {
  bool LegacyDescriptors = false;
  PlanList Plans;  // null before the first successful heartbeat; compared by identity
  std::optional<std::vector<std::string>> Warnings;  // null when there are none
  base::WallTime LastSync = base::kZeroTime;
  std::string Error;  // omitted when empty
  bool Stopping = false;

  bool operator==(const Status&) const = default;
};

// The worker name "scene-%x-%d": the first 16 bytes of the SHA-256 of the JSON array of device,
// app and scope in hexadecimal, and the slot number.
std::string slotName(const std::string& device, const std::string& app, const std::string& scope,
                     int64_t slot);

// Writers, through the field tables at the end of this file.
void write(base::JsonWriter& w, const Worker& v);
void write(base::JsonWriter& w, const Manifest& v);
void write(base::JsonWriter& w, const Release& v);
void write(base::JsonWriter& w, const Plan& v);
void write(base::JsonWriter& w, const InstallStatus& v);
void write(base::JsonWriter& w, const Report& v);
void write(base::JsonWriter& w, const Status& v);

// Readers, through the same field tables.
base::Error read(const base::Json& j, Worker& v);
base::Error read(const base::Json& j, Manifest& v);
base::Error read(const base::Json& j, Release& v);
base::Error read(const base::Json& j, Plan& v);
base::Error read(const base::Json& j, InstallStatus& v);
// A JSON list of plans; null gives an absent list.
base::Error read(const base::Json& j, std::optional<std::vector<Plan>>& v);

}  // namespace drovik::sup

// The field tables.
namespace drovik::base {

template <>
struct Fields<sup::Worker> {
  static constexpr std::string_view type = "Worker";
  template <class W, class F>
  static void each(W& v, F&& f) {  // W: Worker or a record derived from it
    f("name", v.Name);
    f("appId", v.AppID);
    f("sceneId", v.SceneID);
    f("slot", v.Slot);
    f("running", v.Running);
    f("pid", v.PID);
    f("draining", v.Draining, Omit::whenEmpty);
    f("packageId", v.PackageID, Omit::whenEmpty);
    f("version", v.Version, Omit::whenEmpty);
  }
};

template <>
struct Fields<sup::Manifest> {
  static constexpr std::string_view type = "Manifest";
  template <class M, class F>
  static void each(M& v, F&& f) {
    f("entry", v.Entry);
    f("args", v.Args, Omit::whenEmpty);  // null and [] are kept apart when read
    f("runtime", v.Runtime);
    f("mode", v.Mode);
    f("minRuntimeVersion", v.MinRuntimeVersion, Omit::whenEmpty);
  }
};

template <>
struct Fields<sup::Release> {
  static constexpr std::string_view type = "Release";
  template <class R, class F>
  static void each(R& v, F&& f) {
    f("packageId", v.PackageID);
    f("version", v.Version);
    f("platform", v.Platform);
    f("sha256", v.SHA256);
    f("size", v.Size);
    f("downloadPath", v.DownloadPath);
    f("manifest", v.manifest);
  }
};

template <>
struct Fields<sup::Plan> {
  static constexpr std::string_view type = "Plan";
  template <class P, class F>
  static void each(P& v, F&& f) {
    f("appId", v.AppID);
    f("sceneId", v.SceneID);
    f("taskType", v.TaskType);
    f("impleMethod", v.ImpleMethod);
    f("programKey", v.ProgramKey);
    f("minInstances", v.Min);
    f("maxInstances", v.Max);
    f("target", v.Target);
    f("busyWorkers", v.BusyWorkers, Omit::whenEmpty);
    f("missingProgram", v.MissingProgram, Omit::whenEmpty);
    f("release", v.release, Omit::whenEmpty);
  }
};

template <>
struct Fields<sup::InstallStatus> {
  static constexpr std::string_view type = "InstallStatus";
  template <class S, class F>
  static void each(S& v, F&& f) {
    f("packageId", v.PackageID);
    f("version", v.Version);
    f("sha256", v.SHA256);
    f("status", v.Status);
    f("error", v.Error, Omit::whenEmpty);
  }
};

// Written only (the device report and the local status).
template <>
struct Fields<sup::Report> {
  static constexpr std::string_view type = "Report";
  template <class R, class F>
  static void each(R& v, F&& f) {  // R: Report or Status
    f("protocol", v.Protocol);
    f("name", v.Name);
    f("host", v.Host);
    f("pid", v.PID);
    f("programs", v.Programs);
    f("workers", v.Workers);
    f("platform", v.Platform);
    f("runtimes", v.Runtimes);
    f("runtimeVersions", v.RuntimeVersions);
    f("releases", v.Releases);
  }
};

template <>
struct Fields<sup::Status> {
  static constexpr std::string_view type = "Status";
  template <class S, class F>
  static void each(S& v, F&& f) {
    Fields<sup::Report>::each(v, f);
    f("legacyDescriptors", v.LegacyDescriptors);
    f("plans", v.Plans);
    f("warnings", v.Warnings);
    f("lastSync", v.LastSync);
    f("error", v.Error, Omit::whenEmpty);
    f("stopping", v.Stopping);
  }
};

}  // namespace drovik::base
