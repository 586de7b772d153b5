// Turning the plans into named worker slots: which workers should run, which must drain, which to
// start now.
#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "sup/workers.h"

namespace drovik::sup {
namespace {

using ScenePair = std::pair<std::string, std::string>;  // app id, scene id

struct PairCounts {
  int64_t targetSum = 0;
  int64_t maximum = 0;
  int64_t running = 0;
};

// A plan passes only when both ids are set, 0 <= Min, Target <= Max and Max <= 32.
bool validPlan(const Plan& p) {
  return !p.AppID.empty() && !p.SceneID.empty() && p.Target >= 0 && p.Target <= p.Max &&
         p.Min >= 0 && p.Min <= p.Max && p.Max <= 32;
}

}  // namespace

std::string programSignature(const meta::Meta& program, const std::string& taskType,
                             const std::string& impleMethod) {
  base::JsonWriter w;
  w.beginArray();
  meta::write(w, program);
  w.string(taskType).string(impleMethod);
  w.endArray();
  return base::sha256Hex(w.str());
}

// Makes the same selection over the manager's own workers_: busy slots, then idle ones, each group
// sorted, then trimmed to Target or padded with the lowest free slots from 1.
std::vector<int64_t> Manager::selectSlots(const Plan& plan) const {
  std::vector<int64_t> busy, idle;
  for (const auto& [workerName, p] : workers_) {
    if (p->AppID != plan.AppID || p->SceneID != plan.SceneID || p->Draining ||
        !plan.matchesVersion(*p)) {
      continue;
    }
    const bool isBusy = plan.BusyWorkers &&
                        std::find(plan.BusyWorkers->begin(), plan.BusyWorkers->end(), p->Name) !=
                            plan.BusyWorkers->end();
    (isBusy ? busy : idle).push_back(p->Slot);
  }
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
  for (int64_t slot = 1; slots.size() < target; ++slot) {
    if (!taken.count(slot)) slots.push_back(slot);
  }
  return slots;
}

// Builds the wanted workers from plansLocked, drains tracked ones that are unwanted or run another
// signature, prunes retry_, and returns the starts chosen this cycle.
std::vector<Desired> Manager::reconcileLocked() {
  std::map<std::string, Desired> desired;
  std::map<ScenePair, PairCounts> pairs;

  for (const Plan& plan : plansLocked()) {
    if (!validPlan(plan)) {
      addWarningLocked(base::format("无效场景计划 %s/%s", plan.AppID, plan.SceneID));
      continue;
    }
    // Here planProgram returns the program together with a runnable flag; an unrunnable plan adds
    // no counts and no slots.
    auto [program, runnable] = planProgram(plan);
    if (!runnable) continue;
    PairCounts& counts = pairs[{plan.AppID, plan.SceneID}];
    counts.targetSum += plan.Target;
    counts.maximum = std::max(counts.maximum, plan.Max);
    const std::string signature = programSignature(program, plan.TaskType, plan.ImpleMethod);
    for (int64_t slot : selectSlots(plan)) {
      Worker w = plan.workerSlot(name_, slot);
      const std::string workerName = w.Name;
      desired[workerName] = Desired{std::move(w), plan, program, signature};
    }
  }

  for (auto& [workerName, p] : workers_) {
    ++pairs[{p->AppID, p->SceneID}].running;
    const auto it = desired.find(workerName);
    // The comparison uses the signature stored on the tracked worker, so a changed program, task
    // type or method drains it.
    if (it == desired.end() || it->second.signature != p->signature) drain(*p);
  }

  for (auto it = retry_.begin(); it != retry_.end();) {
    // Retry holds survive only for names still wanted. erase returns the next iterator, so the
    // loop neither skips an entry nor revisits one.
    it = desired.count(it->first) ? std::next(it) : retry_.erase(it);
  }

  // The starts themselves happen once the lock is released (startWorkers); a start counts
  // towards its scene pair's ceiling from the moment it is chosen.
  std::vector<Desired> starts;
  int64_t deferred = 0;
  // A single reading of the clock serves every hold check in this pass.
  const auto now = std::chrono::steady_clock::now();
  for (auto& [workerName, d] : desired) {
    if (workers_.count(workerName)) continue;
    PairCounts& counts = pairs[{d.worker.AppID, d.worker.SceneID}];
    // The ceiling is min(largest max, summed targets): with maxes 4 and 6 and targets 2 and 3 it
    // is 5, and each chosen start raises running.
    if (counts.running >= std::min(counts.maximum, counts.targetSum)) continue;
    if (const auto r = retry_.find(workerName); r != retry_.end() && now < r->second) continue;
    // Once kMaxStartsPerCycle starts are chosen, further eligible workers are only counted, and
    // the count is logged below.
    if (starts.size() == kMaxStartsPerCycle) {
      ++deferred;
      continue;
    }
    starts.push_back(std::move(d));
    ++counts.running;
  }
  if (deferred > 0) {
    base::logLine(base::format("本轮启动 %d 个实例，其余 %d 个留待下一轮",
                               static_cast<int64_t>(starts.size()), deferred));
  }
  return starts;
}

}  // namespace drovik::sup
