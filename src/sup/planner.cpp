/*
 * Computes one supervision cycle as pure decisions over borrowed inputs. planWorkers resolves each
 * valid plan's program through planProgram, picks its slots with selectSlots, and keys the wanted
 * workers by slot name with a programSignature. It then compares those wanted workers against the
 * tracked ones to choose drains, released holds and starts, keeping starts within each scene
 * pair's ceiling and the per-cycle cap.
 */
#include "sup/planner.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json_writer.h"

namespace drovik::sup {
namespace {

using ScenePair = std::pair<std::string, std::string>;  // app id, scene id

// Kept per (app, scene) pair: summed targets and the largest max over runnable plans, plus tracked
// workers and chosen starts.
struct PairCounts {
  int64_t targetSum = 0;
  int64_t maximum = 0;
  int64_t running = 0;
};

bool validPlan(const Plan& p) {
  // Max is capped at 32 and bounds both Target and Min; Min is only range-checked here.
  return !p.AppID.empty() && !p.SceneID.empty() && p.Target >= 0 && p.Target <= p.Max &&
         p.Min >= 0 && p.Min <= p.Max && p.Max <= 32;
}

meta::Meta releaseProgram(const Plan& plan, const std::string& packageDir, const PlanInputs& in) {
  const Release& r = *plan.release;
  meta::Meta m;
  // The program key is "<package id>@<version>". Node runs the host script for every runtime, and
  // Python packages also get WORKER_PYTHON.
  m.Key = base::format("%s@%s", r.PackageID, r.Version);
  m.TaskTypes = std::vector<std::string>{plan.TaskType};
  m.ImpleMethod = plan.ImpleMethod;
  m.Exec = "node";
  m.Args = std::vector<std::string>{in.hostScript};
  base::JsonWriter args;
  args.stringList(r.manifest.Args);
  m.Env = std::map<std::string, std::string>{
      {"WORKER_PACKAGE_ID", r.PackageID},
      {"WORKER_PACKAGE_VERSION", r.Version},
      {"WORKER_PACKAGE_DIR", packageDir},
      {"WORKER_PACKAGE_ENTRY", r.manifest.Entry},
      {"WORKER_PACKAGE_RUNTIME", r.manifest.Runtime},
      {"WORKER_PACKAGE_MODE", r.manifest.Mode},
      {"WORKER_PACKAGE_ARGS", args.str()},
  };
  if (r.manifest.Runtime == "python") (*m.Env)["WORKER_PYTHON"] = in.python;
  return m;
}

}  // namespace

std::string programSignature(const meta::Meta& program, const std::string& taskType,
                             const std::string& impleMethod) {
  base::JsonWriter w;
  w.beginArray();
  meta::write(w, program);
  w.string(taskType).string(impleMethod);
  w.endArray();
  // Any change to the program, task type or method gives a new hash, and planWorkers then drains
  // the worker running the old one.
  return base::sha256Hex(w.str());
}

std::optional<meta::Meta> planProgram(const Plan& plan, const PlanInputs& in) {
  // A plan flagged as missing its program never runs, and a release plan waits until packageDir
  // yields a directory.
  if (plan.MissingProgram) return std::nullopt;
  if (plan.release) {
    const std::string* dir = in.packageDir(*plan.release);
    if (dir == nullptr) return std::nullopt;
    return releaseProgram(plan, *dir, in);
  }
  if (!in.programs) return std::nullopt;
  const auto it = in.programs->find(plan.ProgramKey);
  if (it == in.programs->end()) return std::nullopt;
  const meta::Meta& m = it->second;
  // A descriptor serves the plan only if it lists the plan's task type and has the same method.
  const bool servesType = m.TaskTypes && std::find(m.TaskTypes->begin(), m.TaskTypes->end(),
                                                   plan.TaskType) != m.TaskTypes->end();
  if (!servesType || m.ImpleMethod != plan.ImpleMethod) return std::nullopt;
  return m;
}

std::vector<int64_t> selectSlots(const Plan& plan, const WorkerMap& workers) {
  std::vector<int64_t> busy, idle;
  for (const auto& [workerName, p] : workers) {
    if (p->AppID != plan.AppID || p->SceneID != plan.SceneID || p->Draining ||
        !plan.matchesVersion(*p)) {
      continue;
    }
    const bool isBusy = plan.BusyWorkers &&
                        std::find(plan.BusyWorkers->begin(), plan.BusyWorkers->end(), p->Name) !=
                            plan.BusyWorkers->end();
    (isBusy ? busy : idle).push_back(p->Slot);
  }
  // Busy slots come first so that a lower target keeps busy workers. For example, busy {4} and
  // idle {2, 1} give [4, 1, 2]; a target of 2 keeps [4, 1] and leaves slot 2's worker unwanted.
  std::sort(busy.begin(), busy.end());
  std::sort(idle.begin(), idle.end());
  std::vector<int64_t> slots = std::move(busy);
  slots.insert(slots.end(), idle.begin(), idle.end());
  const auto target = static_cast<size_t>(plan.Target);
  if (slots.size() >= target) {
    slots.resize(target);
    return slots;
  }
  const std::set<int64_t> taken(slots.begin(), slots.end());
  // Fills upward from slot 1, skipping taken slots: with [4, 1, 2] and target 4, slot 3 is added.
  for (int64_t slot = 1; slots.size() < target; ++slot) {
    if (!taken.count(slot)) slots.push_back(slot);
  }
  return slots;
}

Decisions planWorkers(const PlanInputs& in) {
  Decisions out;
  std::map<std::string, Desired> desired;
  std::map<ScenePair, PairCounts> pairs;

  for (const Plan& plan : in.plans) {
    if (!validPlan(plan)) {
      out.warnings.push_back(base::format("无效场景计划 %s/%s", plan.AppID, plan.SceneID));
      continue;
    }
    std::optional<meta::Meta> program = planProgram(plan, in);
    if (!program) continue;
    PairCounts& counts = pairs[{plan.AppID, plan.SceneID}];
    counts.targetSum += plan.Target;
    counts.maximum = std::max(counts.maximum, plan.Max);
    const std::string signature = programSignature(*program, plan.TaskType, plan.ImpleMethod);
    for (int64_t slot : selectSlots(plan, in.workers)) {
      Worker w = plan.workerSlot(in.device, slot);
      const std::string workerName = w.Name;
      // Plans that give the same name (same app, scope and slot) overwrite each other, so the
      // later plan wins.
      desired[workerName] = Desired{std::move(w), plan, *program, signature};
    }
  }

  for (const auto& [workerName, p] : in.workers) {
    // Every tracked worker counts towards its pair, draining ones included, so a draining worker
    // keeps its place while it is still tracked.
    ++pairs[{p->AppID, p->SceneID}].running;
    const auto it = desired.find(workerName);
    if ((it == desired.end() || it->second.signature != p->signature) && !p->Draining) {
      out.drain.push_back(workerName);
    }
  }

  for (const auto& [workerName, until] : in.heldBack) {
    // A hold on a name that no plan wants any more is handed back for release.
    if (!desired.count(workerName)) out.release.push_back(workerName);
  }

  // A start counts towards its scene pair's ceiling from the moment it is chosen.
  for (auto& [workerName, d] : desired) {
    if (in.workers.count(workerName)) continue;
    PairCounts& counts = pairs[{d.worker.AppID, d.worker.SceneID}];
    // For example, targets 2 and 3 with maxes 4 and 6 give a ceiling of min(6, 5) = 5. With 4
    // tracked workers, one start is chosen and the next is skipped.
    if (counts.running >= std::min(counts.maximum, counts.targetSum)) continue;
    // A held-back name waits until now reaches its stored time.
    if (const auto h = in.heldBack.find(workerName); h != in.heldBack.end() && in.now < h->second) {
      continue;
    }
    if (out.start.size() == kMaxStartsPerCycle) {
      ++out.deferred;
      continue;
    }
    out.start.push_back(std::move(d));
    ++counts.running;
  }
  return out;
}

}  // namespace drovik::sup
