#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "meta/meta.h"

// The records the device exchanges with the management server and shows locally, with their JSON
// forms. Writing follows the wire rules of base::JsonWriter (key order as declared here, empty
// optional fields left out, never-set lists as null); reading follows base::ObjectReader.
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
  // Whether this device, with runtimes `caps`, can run the release; the first failing check's
  // message otherwise.
  base::Error validate(const RuntimeVersions& caps) const;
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

struct InstallStatus {
  std::string PackageID;
  std::string Version;
  std::string SHA256;
  std::string Status;  // "installing", "ready" or "failed"
  std::string Error;   // omitted when empty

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
  std::optional<std::vector<Plan>> Plans;            // null before the first successful heartbeat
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

// Writers. writeFields() writes the members without braces, for records embedded in another.
void writeFields(base::JsonWriter& w, const Worker& v);
void write(base::JsonWriter& w, const Worker& v);
void write(base::JsonWriter& w, const Manifest& v);
void writeFields(base::JsonWriter& w, const Manifest& v);
void write(base::JsonWriter& w, const Release& v);
void write(base::JsonWriter& w, const Plan& v);
void write(base::JsonWriter& w, const InstallStatus& v);
void writeFields(base::JsonWriter& w, const Report& v);
void write(base::JsonWriter& w, const Report& v);
void write(base::JsonWriter& w, const Status& v);

// Readers. readFields() reads the members of an embedded record from the enclosing object.
void readFields(base::ObjectReader& r, Worker& v);
void readFields(base::ObjectReader& r, Manifest& v);
base::Error read(const base::Json& j, Worker& v);
base::Error read(const base::Json& j, Manifest& v);
base::Error read(const base::Json& j, Release& v);
base::Error read(const base::Json& j, Plan& v);
base::Error read(const base::Json& j, InstallStatus& v);
// A JSON list of plans; null gives an absent list.
base::Error read(const base::Json& j, std::optional<std::vector<Plan>>& v);

}  // namespace drovik::sup
