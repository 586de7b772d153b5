#pragma once

// The planner: from the plans, the tracked workers, the descriptor programs, the release installs
// and the time, which workers to drain and which to start. It decides only; the supervisor
// carries the decisions out.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meta/meta.h"
#include "sup/clock.h"
#include "sup/records.h"
#include "sup/worker_registry.h"

namespace drovik::sup {

// Workers started in one cycle at most; the rest of the plans' wish starts in the next cycles.
inline constexpr size_t kMaxStartsPerCycle = 256;

// A worker that should run.
struct Desired {
  Worker worker;
  Plan plan;
  meta::Meta program;
  std::string signature;
};

// SHA-256 (hexadecimal) of the JSON array of the program, the task type and the method.
std::string programSignature(const meta::Meta& program, const std::string& taskType,
                             const std::string& impleMethod);

// What the planner decides from; everything is borrowed for the call.
struct PlanInputs {
  const std::string& device;  // this device's name
  const std::vector<Plan>& plans;
  const WorkerMap& workers;
  const std::optional<std::map<std::string, meta::Meta>>& programs;  // descriptor programs
  // The package directory of a plan's release once its install is ready; null before, and for a
  // release this device cannot run.
  const std::function<const std::string*(const Release&)>& packageDir;
  const std::string& hostScript;  // the package host script that runs packaged workers
  const std::string& python;      // the Python executable for Python packages
  const std::map<std::string, SteadyTime>& heldBack;  // names that may not start before then
  SteadyTime now;
};

struct Decisions {
  std::vector<std::string> drain;    // tracked workers to drain, by name
  std::vector<Desired> start;        // workers to start now, by name
  std::vector<std::string> release;  // held-back names no plan wants any more: their holds go
  std::vector<std::string> warnings;
  int64_t deferred = 0;  // starts left for later cycles by the per-cycle limit
};

// Plans one cycle:
// - each valid plan whose program can run now wants its slots (selectSlots) under the names
//   Plan::workerSlot gives; an invalid plan is a warning;
// - a tracked worker that no plan wants, or wants with another program signature, drains;
// - a wanted worker that is not tracked starts, unless its name is held back, its scene pair
//   (app, scene) already runs min(largest max, sum of targets) workers (draining ones count), or
//   kMaxStartsPerCycle starts are chosen already.
Decisions planWorkers(const PlanInputs& in);

// The slots a plan keeps or adds: its tracked, non-draining workers of the same app, scene and
// version, busy ones first (each group by slot), then the lowest free slots from 1, up to the
// plan's target.
std::vector<int64_t> selectSlots(const Plan& plan, const WorkerMap& workers);

// The program that runs a plan's workers, when the plan can run now: the descriptor named by the
// plan that serves its task type and method, or for a release the package host with the
// package's variables once the install is ready.
std::optional<meta::Meta> planProgram(const Plan& plan, const PlanInputs& in);

}  // namespace drovik::sup
