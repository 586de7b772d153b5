/*
 * Tests programSignature, and planWorkers run over a fixture holding plans, tracked workers,
 * descriptor programs, ready installs and held-back names for device dev. Each cycle checks which
 * worker names start, which drain, which held-back names are released, any warnings, and how many
 * starts are deferred.
 */
#include "sup/planner.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace drovik::sup {
namespace {

using Args = std::vector<std::string>;

TEST(Signature, ChangesWithProgramTaskTypeAndMethod) {
  // The signature is 64 characters long and stays the same for the same inputs. It changes with
  // the task type, the method, the environment, and whether args is an empty list or left unset.
  meta::Meta m;
  m.Key = "k";
  m.Exec = "x";
  m.Env = {{{"A", "1"}}};
  const std::string base = programSignature(m, "t", "m");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(programSignature(m, "t", "m"), base);
  EXPECT_NE(programSignature(m, "t2", "m"), base);
  EXPECT_NE(programSignature(m, "t", "m2"), base);
  meta::Meta other = m;
  (*other.Env)["A"] = "2";
  EXPECT_NE(programSignature(other, "t", "m"), base);
  other = m;
  other.Args = Args{};
  EXPECT_NE(programSignature(other, "t", "m"), base);  // [] is not null
}

// A small world for the planner: descriptor programs "w" (task type t, method m) and "other"
// (task type x), tracked workers built from plans, and installs ready or not.
class PlannerTest : public ::testing::Test {
 protected:
  // w serves task type t with method m; other is a copy of w, keyed other, that serves only x.
  PlannerTest() {
    meta::Meta w;
    w.Key = "w";
    w.Exec = "/bin/worker";
    w.TaskTypes = Args{"t"};
    w.ImpleMethod = "m";
    programs_.emplace();
    (*programs_)["w"] = w;
    meta::Meta other = w;
    other.Key = "other";
    other.TaskTypes = Args{"x"};
    (*programs_)["other"] = other;
  }

  static Plan plan(const std::string& scene, int64_t target, int64_t max = 4,
                   const std::string& program = "w") {
    Plan p;
    p.AppID = "app";
    p.SceneID = scene;
    p.TaskType = "t";
    p.ImpleMethod = "m";
    p.ProgramKey = program;
    p.Max = max;
    p.Target = target;
    return p;
  }

  // Tracks the worker of `p` in `slot` as started with the program it plans now.
  std::shared_ptr<Process> track(const Plan& p, int64_t slot, bool draining = false) {
    auto proc = std::make_shared<Process>();
    // The cast assigns the Worker part of the Process from workerSlot, which gives it the slot's
    // name. The signature comes from the program that the current plans_ resolve for p, or is
    // empty when none resolves, which is why callers set plans_ before tracking.
    static_cast<Worker&>(*proc) = p.workerSlot(kDevice, slot);
    proc->Running = true;
    proc->Draining = draining;
    const auto program = planProgram(p, inputs());
    proc->signature = program ? programSignature(*program, p.TaskType, p.ImpleMethod) : "";
    workers_[proc->Name] = proc;
    return proc;
  }

  static std::string name(const Plan& p, int64_t slot) { return p.workerSlot(kDevice, slot).Name; }

  // PlanInputs is built anew on each call, so changes to plans_, workers_, programs_, heldBack_
  // and now_ take effect on the next decide.
  PlanInputs inputs() {
    return PlanInputs{
        .device = device_,
        .plans = plans_,
        .workers = workers_,
        .programs = programs_,
        .packageDir = packageDir_,
        .hostScript = hostScript_,
        .python = python_,
        .heldBack = heldBack_,
        .now = now_,
    };
  }
  Decisions decide() { return planWorkers(inputs()); }

  static std::vector<std::string> startNames(const Decisions& d) {
    std::vector<std::string> out;
    for (const Desired& s : d.start) out.push_back(s.worker.Name);
    return out;
  }

  static constexpr const char* kDevice = "dev";
  const std::string device_ = kDevice;
  std::vector<Plan> plans_;
  WorkerMap workers_;
  std::optional<std::map<std::string, meta::Meta>> programs_;
  std::map<const Release*, std::string> ready_;  // package directories of ready installs
  // Installs are found by the Release object's address, so a release counts as ready only for the
  // exact object a test registered in ready_; any other release gets null.
  const std::function<const std::string*(const Release&)> packageDir_ =
      [this](const Release& r) -> const std::string* {
    const auto it = ready_.find(&r);
    return it == ready_.end() ? nullptr : &it->second;
  };
  const std::string hostScript_ = "/w/package-host.mjs";
  const std::string python_ = "python3";
  std::map<std::string, SteadyTime> heldBack_;
  SteadyTime now_ = std::chrono::steady_clock::now();
};

TEST_F(PlannerTest, SlotsStartDrainAndCeilings) {
  using Names = std::vector<std::string>;
  const Plan s1 = plan("s1", 2);
  struct Case {
    // In the ceiling case, max and target are both 2 and slot 1 is draining, so only slot 2
    // starts: the draining worker fills one place under the ceiling and keeps its name.
    std::string what;
    std::vector<Plan> plans;
    std::vector<std::pair<Plan, int64_t>> tracked;   // plan and slot of tracked workers
    std::vector<std::pair<Plan, int64_t>> draining;  // tracked and already draining
    Names start;
    Names drain;
  } cases[] = {
      {"no workers: the lowest slots start", {s1}, {}, {}, {name(s1, 1), name(s1, 2)}, {}},
      {"running workers stay", {s1}, {{s1, 1}, {s1, 2}}, {}, {}, {}},
      {"a gap is filled from the lowest free slot", {s1}, {{s1, 2}}, {}, {name(s1, 1)}, {}},
      {"target lowered: the highest slots drain",
       {plan("s1", 1)},
       {{s1, 1}, {s1, 2}},
       {},
       {},
       {name(s1, 2)}},
      {"no plan: every worker drains", {}, {{s1, 1}, {s1, 3}}, {}, {}, {name(s1, 1), name(s1, 3)}},
      {"a draining worker is not asked again", {}, {}, {{s1, 1}}, {}, {}},
      {"draining workers count towards the ceiling",
       {plan("s1", 2, 2)},
       {},
       {{s1, 1}},
       {name(s1, 2)},
       {}},
      {"a plan whose program is missing runs nothing and keeps nothing",
       {[] {
         // MissingProgram makes the plan start nothing and drain its existing worker.
         Plan p = plan("s1", 2);
         p.MissingProgram = true;
         return p;
       }()},
       {{s1, 1}},
       {},
       {},
       {name(s1, 1)}},
      {"a descriptor that does not serve the task type runs nothing",
       {plan("s1", 2, 4, "other")},
       {},
       {},
       {},
       {}},
      {"an unknown program runs nothing", {plan("s1", 2, 4, "nope")}, {}, {}, {}, {}},
  };
  // Each case first tracks its workers under s1's plan and then swaps in its own plans. start
  // lists the new names in order, drain lists the names to stop, and no case may warn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    workers_.clear();
    plans_ = {s1};  // tracked workers carry the signature of s1's program
    for (const auto& [p, slot] : c.tracked) track(p, slot);
    for (const auto& [p, slot] : c.draining) track(p, slot, /*draining=*/true);
    plans_ = c.plans;
    const Decisions d = decide();
    EXPECT_EQ(startNames(d), c.start);
    EXPECT_EQ(d.drain, c.drain);
    EXPECT_TRUE(d.warnings.empty());
  }
}

TEST_F(PlannerTest, BusyWorkersAreKeptFirstWhenTheTargetFalls) {
  Plan p = plan("s1", 3);
  plans_ = {p};
  for (int64_t slot : {1, 2, 3}) track(p, slot);
  p.Target = 1;
  // The target falls from 3 to 1 while slot 3 is busy, so selectSlots keeps slot 3 and the idle
  // slots 1 and 2 drain, lowest first.
  p.BusyWorkers = Args{name(p, 3)};
  plans_ = {p};
  EXPECT_EQ(selectSlots(p, workers_), (std::vector<int64_t>{3}));
  const Decisions d = decide();
  EXPECT_EQ(d.drain, (Args{name(p, 1), name(p, 2)}));
  EXPECT_TRUE(d.start.empty());
}

TEST_F(PlannerTest, ChangedProgramDrainsAndTheNameStartsOnceTheOldWorkerHasGone) {
  const Plan p = plan("s1", 1);
  plans_ = {p};
  track(p, 1);
  (*programs_)["w"].Args = Args{"--new"};
  Decisions d = decide();
  EXPECT_EQ(d.drain, Args{name(p, 1)});
  EXPECT_TRUE(d.start.empty());  // the name is still taken
  workers_.clear();
  d = decide();
  ASSERT_EQ(startNames(d), Args{name(p, 1)});
  EXPECT_EQ(d.start[0].program.Args, Args{"--new"});
}

TEST_F(PlannerTest, HeldBackNamesWaitAndHoldsOfUnwantedNamesGo) {
  const Plan p = plan("s1", 2);
  plans_ = {p};
  // heldBack_ maps names to the time they may start again. Slot 2's hold ends now, so it starts,
  // and slot 1 waits five seconds. A hold on a name no plan wants is released.
  heldBack_[name(p, 1)] = now_ + std::chrono::seconds(5);
  heldBack_[name(p, 2)] = now_;  // due now
  heldBack_["scene-gone-1"] = now_ + std::chrono::hours(1);
  Decisions d = decide();
  EXPECT_EQ(startNames(d), Args{name(p, 2)});
  EXPECT_EQ(d.release, Args{"scene-gone-1"});
  now_ += std::chrono::seconds(5);
  d = decide();
  EXPECT_EQ(startNames(d), (Args{name(p, 1), name(p, 2)}));
}

TEST_F(PlannerTest, InvalidPlansAreWarnings) {
  struct Case {
    std::string what;
    std::function<void(Plan&)> change;
  } cases[] = {
      {"no app", [](Plan& p) { p.AppID = ""; }},
      {"no scene", [](Plan& p) { p.SceneID = ""; }},
      {"negative target", [](Plan& p) { p.Target = -1; }},
      {"target over max", [](Plan& p) { p.Target = 5; }},
      {"negative min", [](Plan& p) { p.Min = -1; }},
      {"min over max", [](Plan& p) { p.Min = 5; }},
      {"max over 32", [](Plan& p) { p.Max = 33; }},
  };
  for (const Case& c : cases) {
    Plan p = plan("s1", 2);
    c.change(p);
    plans_ = {p};
    const Decisions d = decide();
    EXPECT_TRUE(d.start.empty()) << c.what;
    EXPECT_EQ(d.warnings, Args{"无效场景计划 " + p.AppID + "/" + p.SceneID}) << c.what;
  }
  // Each broken field turns the plan into a warning naming its app and scene instead of starting
  // workers. A target and max of exactly 32 stay valid.
  Plan edge = plan("s1", 32, 32);
  plans_ = {edge};
  EXPECT_TRUE(decide().warnings.empty());
}

TEST_F(PlannerTest, ReleasePlansRunThroughTheHostOnceTheInstallIsReady) {
  auto r = std::make_shared<Release>();
  r->PackageID = "pkg";
  r->Version = "1.2.3";
  r->manifest.Entry = "main.py";
  r->manifest.Runtime = "python";
  r->manifest.Mode = "ndjson";
  r->manifest.Args = Args{"-v"};
  Plan p = plan("s1", 1);
  p.ProgramKey = "";
  p.release = r;
  plans_ = {p};
  EXPECT_TRUE(decide().start.empty());  // not installed yet
  // A release plan starts nothing until packageDir_ returns its directory. Then its worker runs
  // node with the host script, and the package details, the args as JSON and the python path go
  // into its environment.
  ready_[r.get()] = "/w/.package-cache/ab/files";
  const Decisions d = decide();
  ASSERT_EQ(d.start.size(), 1u);
  const Desired& s = d.start[0];
  EXPECT_EQ(s.worker.Name, name(p, 1));
  EXPECT_EQ(s.worker.PackageID, "pkg");
  EXPECT_EQ(s.worker.Version, "1.2.3");
  EXPECT_EQ(s.program.Key, "pkg@1.2.3");
  EXPECT_EQ(s.program.Exec, "node");
  EXPECT_EQ(s.program.Args, Args{"/w/package-host.mjs"});
  EXPECT_EQ(*s.program.Env, (std::map<std::string, std::string>{
                                {"WORKER_PACKAGE_ID", "pkg"},
                                {"WORKER_PACKAGE_VERSION", "1.2.3"},
                                {"WORKER_PACKAGE_DIR", "/w/.package-cache/ab/files"},
                                {"WORKER_PACKAGE_ENTRY", "main.py"},
                                {"WORKER_PACKAGE_RUNTIME", "python"},
                                {"WORKER_PACKAGE_MODE", "ndjson"},
                                {"WORKER_PACKAGE_ARGS", R"(["-v"])"},
                                {"WORKER_PYTHON", "python3"},
                            }));
  // A worker of another version of the package is not one of this plan's.
  workers_.clear();
  Plan old = p;
  auto oldRelease = std::make_shared<Release>(*r);
  oldRelease->Version = "1.2.2";
  old.release = oldRelease;
  ready_[oldRelease.get()] = "/w/old";
  plans_ = {old};
  // The tracking happens while plans_ holds old, so the worker carries the old release's signature
  // and name.
  track(old, 1);
  plans_ = {p};
  const Decisions next = decide();
  EXPECT_EQ(next.drain, Args{name(old, 1)});
  EXPECT_TRUE(next.start.empty());  // the old version fills the scene pair's ceiling until it ends
  workers_.clear();
  EXPECT_EQ(startNames(decide()), Args{name(p, 1)});
  EXPECT_NE(name(p, 1), name(old, 1));  // the scope holds the version
}

TEST_F(PlannerTest, AScenePairsCeilingIsItsLargestMaxOrItsTargetSumIfSmaller) {
  const auto releasePlan = [&](const std::string& version, int64_t target, int64_t max) {
    auto r = std::make_shared<Release>();
    r->PackageID = "pkg";
    r->Version = version;
    ready_[r.get()] = "/w/" + version;
    Plan p = plan("s1", target, max);
    p.release = r;
    return p;
  };
  // Releases of one package in the same scene share a ceiling: the smaller of their largest max
  // and their summed targets. Targets 2 and 2 with max 3 give min(3, 4) = 3 starts; targets 1 and
  // 1 with max values 4 and 2 give min(4, 2) = 2.
  plans_ = {releasePlan("1.0.0", 2, 3), releasePlan("2.0.0", 2, 3)};
  EXPECT_EQ(decide().start.size(), 3u);  // max 3 < 2 + 2
  plans_ = {releasePlan("1.0.0", 1, 4), releasePlan("2.0.0", 1, 2)};
  EXPECT_EQ(decide().start.size(), 2u);  // 1 + 1 < max 4
}

TEST_F(PlannerTest, StartsPerCycleAreLimited) {
  plans_.clear();
  for (int i = 0; i < 9; ++i) plans_.push_back(plan("s" + std::to_string(i), 32, 32));
  // Nine plans targeting 32 each want 288 workers, but only kMaxStartsPerCycle start in one cycle;
  // the rest are counted in deferred.
  const Decisions d = decide();
  EXPECT_EQ(d.start.size(), kMaxStartsPerCycle);
  EXPECT_EQ(d.deferred, 9 * 32 - static_cast<int64_t>(kMaxStartsPerCycle));
}

}  // namespace
}  // namespace drovik::sup
