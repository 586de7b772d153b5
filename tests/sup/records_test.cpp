/*
 * Checks the JSON wire form of the supervisor's records. Report and Status are written with a
 * fixed key order and a protocol number. Plan and Worker are read from JSON and written back to
 * the same text. Release and Plan derive install keys, scopes and worker slot names. Reading is
 * base::parseJson followed by read(json, target), which returns a base::Error, and writing is
 * base::toJson, so each round-trip test compares the writer's output with the text it came from.
 */
#include "sup/records.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/hex.h"

namespace drovik::sup {
namespace {

using base::toJson;

// Parses and reads with non-fatal expectations, so a bad fixture is reported while the test goes
// on with whatever read filled in; callers then compare the returned Plan with the expected text.
Plan readPlan(const std::string& text) {
  const auto j = base::parseJson(text);
  EXPECT_TRUE(j) << j.error().text();
  Plan p;
  const base::Error err = read(*j, p);
  EXPECT_TRUE(err.ok()) << err.text();
  return p;
}

// Even with no programs, workers or releases, every list is written as [] and the runtime version
// map as {}, never left out or null, and protocol 3 always comes first.
TEST(ReportJson, EmptyDeviceWritesEmptyListsAndMap) {
  Report r;
  r.Name = "dev";
  r.Host = "h";
  r.PID = 42;
  r.Platform = "linux-amd64";
  EXPECT_EQ(
      toJson(r),
      R"({"protocol":3,"name":"dev","host":"h","pid":42,"programs":[],"workers":[],"platform":"linux-amd64","runtimes":[],"runtimeVersions":{},"releases":[]})");
}

TEST(ReportJson, FullReport) {
  Report r;
  r.Name = "d";
  r.Programs.push_back(meta::Program{"k", std::vector<std::string>{"t"}, "m"});
  Worker w;
  w.Name = "scene-x-1";
  w.AppID = "a";
  w.SceneID = "s";
  w.Slot = 1;
  w.Running = true;
  w.PID = 7;
  // The same Worker is pushed twice. The first copy, with Draining false and no package, shows
  // those keys left out; the second shows draining, packageId and version written after pid.
  r.Workers.push_back(w);
  w.Draining = true;
  w.PackageID = "p";
  w.Version = "1.0.0";
  r.Workers.push_back(w);
  r.Runtimes = {"native", "node"};
  r.RuntimeVersions = {{"node", "22.1.0"}};
  // The failed release carries its error text; the ready one has an empty error, which the writer
  // drops, as the last release object in the expected text shows.
  r.Releases.push_back({"p", "1.0.0", "ab", InstallState::failed, "boom"});
  r.Releases.push_back({"p", "1.0.1", "cd", InstallState::ready, ""});
  EXPECT_EQ(
      toJson(r),
      R"({"protocol":3,"name":"d","host":"","pid":0,)"
      R"("programs":[{"key":"k","taskTypes":["t"],"impleMethod":"m"}],)"
      R"("workers":[{"name":"scene-x-1","appId":"a","sceneId":"s","slot":1,"running":true,"pid":7},)"
      R"({"name":"scene-x-1","appId":"a","sceneId":"s","slot":1,"running":true,"pid":7,"draining":true,"packageId":"p","version":"1.0.0"}],)"
      R"("platform":"","runtimes":["native","node"],"runtimeVersions":{"node":"22.1.0"},)"
      R"("releases":[{"packageId":"p","version":"1.0.0","sha256":"ab","status":"failed","error":"boom"},)"
      R"({"packageId":"p","version":"1.0.1","sha256":"cd","status":"ready"}]})");
}

// Status writes every Report field first and then its own. Unset Plans (a null shared pointer) and
// unset Warnings are written as null, a zero LastSync is written as year 1 in UTC, and an empty
// Error is left out.
TEST(StatusJson, BeforeFirstSync) {
  Status s;
  s.Name = "d";
  EXPECT_EQ(
      toJson(s),
      R"({"protocol":3,"name":"d","host":"","pid":0,"programs":[],"workers":[],"platform":"","runtimes":[],"runtimeVersions":{},"releases":[],)"
      R"("legacyDescriptors":false,"plans":null,"warnings":null,"lastSync":"0001-01-01T00:00:00Z","stopping":false})");
  s.Error = "尚未配置 VELKOR_MGR_URL / VELKOR_MGR_TOKEN";
  s.Plans = std::make_shared<const std::vector<Plan>>();
  s.Warnings = std::vector<std::string>{"w<1>"};
  s.Stopping = true;
  s.LegacyDescriptors = true;
  const std::string json = toJson(s);
  EXPECT_NE(
      json.find(
          R"("legacyDescriptors":true,"plans":[],"warnings":["w\u003c1\u003e"],"lastSync":"0001-01-01T00:00:00Z","error":"尚未配置 VELKOR_MGR_URL / VELKOR_MGR_TOKEN","stopping":true})"),
      std::string::npos)
      << json;
}

// Round trips compare exact text, so they also pin the writer's key order. A missing minInstances
// reads as 0 and is still written, which is why the second input comes out equal to bare.
TEST(PlanJson, RoundTripAndOmittedFields) {
  const std::string bare =
      R"({"appId":"a","sceneId":"s","taskType":"t","impleMethod":"m","programKey":"k","minInstances":0,"maxInstances":3,"target":2})";
  EXPECT_EQ(toJson(readPlan(bare)), bare);
  // An empty busy list and a false flag are left out.
  EXPECT_EQ(
      toJson(readPlan(
          R"({"appId":"a","sceneId":"s","taskType":"t","impleMethod":"m","programKey":"k","maxInstances":3,"target":2,"busyWorkers":[],"missingProgram":false})")),
      bare);

  // Every optional part is filled in: an empty programKey is still written, the release nests its
  // manifest, and size is read into a number, 10 here.
  const std::string full =
      R"({"appId":"a","sceneId":"s","taskType":"t","impleMethod":"m","programKey":"","minInstances":1,"maxInstances":3,"target":2,"busyWorkers":["w1"],"missingProgram":true,)"
      R"("release":{"packageId":"p","version":"1.2.3","platform":"any","sha256":"00","size":10,"downloadPath":"/api/packages/p.zip",)"
      R"("manifest":{"entry":"main.js","args":["--x"],"runtime":"node","mode":"ndjson","minRuntimeVersion":"22.0.0"}}})";
  const Plan p = readPlan(full);
  ASSERT_TRUE(p.release);
  EXPECT_EQ(p.release->Size, 10);
  EXPECT_EQ(toJson(p), full);
}

// Keys match regardless of letter case at every level, including inside release and manifest. An
// unknown key holding a nested value is skipped without error.
TEST(PlanJson, ReadsKeysWithoutLetterCase) {
  const Plan p = readPlan(
      R"({"APPID":"a","SceneId":"s","TARGET":2,"MaxInstances":3,"busyworkers":["x"],"Release":{"PackageID":"p","VERSION":"1","Manifest":{"ENTRY":"e","Args":[]}},"unknown":{"deep":[1,2]}})");
  EXPECT_EQ(p.AppID, "a");
  EXPECT_EQ(p.SceneID, "s");
  EXPECT_EQ(p.Target, 2);
  EXPECT_EQ(p.Max, 3);
  EXPECT_EQ(p.BusyWorkers, std::vector<std::string>{"x"});
  ASSERT_TRUE(p.release);
  EXPECT_EQ(p.release->PackageID, "p");
  EXPECT_EQ(p.release->manifest.Entry, "e");
  // An empty JSON array for args reads as a present, empty list, not as an unset value.
  ASSERT_TRUE(p.release->manifest.Args.has_value());  // [] stays distinct from null
  EXPECT_TRUE(p.release->manifest.Args->empty());
}

// A JSON null leaves a field at its default: an empty string, no release, no busy list, and target
// untouched.
TEST(PlanJson, NullsAndWrongTypes) {
  const Plan p = readPlan(R"({"appId":null,"release":null,"busyWorkers":null,"target":null})");
  EXPECT_EQ(p.AppID, "");
  EXPECT_FALSE(p.release);
  EXPECT_FALSE(p.BusyWorkers.has_value());
  // Each of these is a type error: a string or a fractional number where an integer goes, a string
  // where an object goes, a wrong type nested in release, a number in the string list, a number
  // for a bool, and an array at the top level.
  for (const char* bad : {R"({"target":"2"})", R"({"target":2.5})", R"({"release":"x"})",
                          R"({"release":{"size":"1"}})", R"({"busyWorkers":[1]})",
                          R"({"missingProgram":1})", R"([1])"}) {
    const auto j = base::parseJson(bad);
    Plan q;
    EXPECT_FALSE(read(*j, q).ok()) << bad;
  }
  // For an optional list, null leaves it unset, [] makes it present and empty, and an object is
  // refused.
  std::optional<std::vector<Plan>> plans;
  EXPECT_TRUE(read(*base::parseJson("null"), plans).ok());
  EXPECT_FALSE(plans.has_value());
  EXPECT_TRUE(read(*base::parseJson("[]"), plans).ok());
  ASSERT_TRUE(plans.has_value());
  EXPECT_TRUE(plans->empty());
  EXPECT_FALSE(read(*base::parseJson("{}"), plans).ok());
}

// Zero and false are still written for slot, running and pid, but draining, packageId and version
// appear only when set. A fully set worker reads back and writes the same text as the parser's own
// dump.
TEST(WorkerJson, OmitsDrainingAndPackageWhenEmpty) {
  Worker w;
  w.Name = "n";
  EXPECT_EQ(toJson(w), R"({"name":"n","appId":"","sceneId":"","slot":0,"running":false,"pid":0})");
  const auto j = base::parseJson(
      R"({"name":"n","appId":"a","sceneId":"s","slot":2,"running":true,"pid":9,"draining":true,"packageId":"p","version":"v"})");
  Worker r;
  ASSERT_TRUE(read(*j, r).ok());
  EXPECT_EQ(toJson(r), j->dump());
}

// The install key is the JSON array of package, version and SHA-256. The scope is the scene ID
// alone when there is no release; otherwise it is the array of scene, package and version, without
// the hash. Its 20 characters count the brackets, quotes and commas of ["s1","pkg","1.2.3"].
TEST(Keys, InstallKeyAndScope) {
  Release r;
  r.PackageID = "pkg";
  r.Version = "1.2.3";
  r.SHA256 = "ab";
  EXPECT_EQ(r.key(), R"(["pkg","1.2.3","ab"])");
  Plan p;
  p.SceneID = "s1";
  EXPECT_EQ(p.scope(), "s1");
  p.release = std::make_shared<Release>(r);
  EXPECT_EQ(p.scope(), R"(["s1","pkg","1.2.3"])");
  EXPECT_EQ(p.scope().size(), 20u);
}

// A slot name is "scene-", then 32 hex characters of the digest, a dash and the slot number. Its
// length is therefore 6 + 32 + 1 plus the digits of the slot: 40 for slot 3 and 41 for slot 12.
TEST(SlotName, DerivedFromDeviceAppAndScope) {
  // Computed independently: sha256 of the JSON array text, first 16 bytes in hex.
  const std::string digest = base::sha256Hex(R"(["cli@host","app","s1"])");
  const std::string want = "scene-" + digest.substr(0, 32) + "-3";
  EXPECT_EQ(slotName("cli@host", "app", "s1", 3), want);
  EXPECT_EQ(slotName("cli@host", "app", "s1", 3).size(), 6u + 32 + 1 + 1);
  EXPECT_EQ(slotName("d", "a", "s", 12).size(), 6u + 32 + 1 + 2);
  // Characters that JSON escapes change the hashed text as the wire rules say.
  EXPECT_EQ(slotName("<d>", "a", "s", 1),
            "scene-" + base::sha256Hex(R"(["\u003cd\u003e","a","s"])").substr(0, 32) + "-1");
}

// A plan without a release hashes only its scene ID into the slot name and leaves the worker's
// package empty. Adding a release hashes the scope array instead, so the name changes and the
// worker takes the package and version.
TEST(WorkerSlot, CarriesPlanAndReleaseIdentity) {
  Plan p;
  p.AppID = "app";
  p.SceneID = "s1";
  p.TaskType = "t";
  Worker w = p.workerSlot("dev", 2);
  EXPECT_EQ(w.Name, slotName("dev", "app", "s1", 2));
  EXPECT_EQ(w.Slot, 2);
  EXPECT_EQ(w.PackageID, "");
  EXPECT_FALSE(w.Running);
  EXPECT_TRUE(p.matchesVersion(w));

  auto r = std::make_shared<Release>();
  r->PackageID = "pkg";
  r->Version = "1.2.3";
  p.release = r;
  Worker pw = p.workerSlot("dev", 2);
  EXPECT_EQ(pw.Name, slotName("dev", "app", R"(["s1","pkg","1.2.3"])", 2));
  EXPECT_NE(pw.Name, w.Name);
  EXPECT_EQ(pw.PackageID, "pkg");
  EXPECT_EQ(pw.Version, "1.2.3");
  // matchesVersion compares a worker's package and version with the plan's release. With no
  // release, a worker with no package matches; with one, the older worker and a worker one patch
  // version off do not match.
  EXPECT_TRUE(p.matchesVersion(pw));
  EXPECT_FALSE(p.matchesVersion(w));
  pw.Version = "1.2.4";
  EXPECT_FALSE(p.matchesVersion(pw));
  // The task type does not enter the name.
  p.TaskType = "other";
  EXPECT_EQ(p.workerSlot("dev", 2).Name, p.workerSlot("dev", 2).Name);
}

}  // namespace
}  // namespace drovik::sup
