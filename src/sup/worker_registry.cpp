/*
 * Keeps the table of workers one daemon tracks and the runs-directory files that belong to them.
 * At start-up recover reads each ".json" journal there, skips other devices' journals, refuses
 * malformed ones, cleans up after dead processes, and adopts and drains live ones. Later,
 * reapRecovered forgets adopted workers whose process has gone. Drain files are written through
 * the disk once per worker, and exited drops a finished worker and, unless it was drained, holds
 * its name back until its restart delay has passed.
 */
#include "sup/worker_registry.h"

#include "base/format.h"
#include "base/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace drovik::sup {
namespace {

// The extension of a path: from its last "." after the last separator.
std::string_view extension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory name: "a.b/c" gives "", while
  // "runs/x.drain" gives ".drain".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

bool sameProcess(int64_t pid, const std::string& started) {
  if (pid <= 0 || !platform::processAlive(pid)) return false;
  const std::string current = platform::processStart(pid);
  // When either start stamp is empty, a live pid alone counts as the same process; a reused pid is
  // only told apart when both stamps are known.
  return started.empty() || current.empty() || started == current;
}

WorkerRegistry::WorkerRegistry(std::string runsDir, std::string device, const Disk& disk)
    : runs_(std::move(runsDir)), device_(std::move(device)), disk_(disk) {}

base::Error WorkerRegistry::recover(int64_t self) {
  base::Result<std::vector<platform::DirEntry>> entries = platform::listDir(runs_);
  if (!entries) return entries.error();
  const std::string cleanRuns = platform::pathClean(runs_);
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir || !e.name.ends_with(".json")) continue;
    const std::string path = platform::pathJoin(runs_, e.name);
    base::Result<std::string> text = platform::readFile(path, kMaxJournalBytes);
    if (!text) return text.error();
    auto p = std::make_shared<Process>();
    base::Result<base::Json> json = base::parseJson(*text);
    base::Error decodeErr = json ? read(*json, *p) : json.error();
    // An unparsable or undecodable journal stops the whole recovery rather than being skipped.
    if (decodeErr) return base::errorf("读取运行记录 %s: %w", e.name, decodeErr);
    if (p->Device != device_) continue;  // another device's journal in a shared directory
    if (p->Name.empty() || p->PID <= 0 || platform::pathDir(p->DrainFile) != cleanRuns ||
        extension(p->DrainFile) != ".drain") {
      return base::errorf("无效运行记录 %s", e.name);
    }
    p->recovered = true;
    p->journal = path;
    // The drain file goes next to the journal under the journal's own name, whatever else the
    // journal's text may say: nothing outside the runs directory is ever written or removed.
    p->DrainFile = platform::pathJoin(runs_, runId(path) + ".drain");
    // Cleared so that drain below writes the rebuilt drain file afresh.
    p->Draining = false;
    if (!sameProcess(p->PID, p->ProcessStart)) {
      p->cleanup();
      continue;
    }
    // A worker already owned by this daemon, or whose owner is gone, is adopted.
    if (p->OwnerPID != self && sameProcess(p->OwnerPID, p->OwnerStart)) {
      return base::errorf("设备 %s 已由守护进程 PID %d 管理", device_, p->OwnerPID);
    }
    workers_[p->Name] = p;
    drain(*p);
  }
  return {};
}

void WorkerRegistry::reapRecovered() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    const Process& p = *it->second;
    if (p.recovered && !sameProcess(p.PID, p.ProcessStart)) {
      p.cleanup();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerRegistry::add(std::shared_ptr<Process> p) {
  const std::string name = p->Name;
  workers_[name] = std::move(p);
}

void WorkerRegistry::drain(Process& p) {
  if (p.Draining) return;
  if (base::Error err = disk_.writeFile(p.DrainFile, "drain\n", 0600)) {
    base::logLine(base::format("无法排空 %s: %v", p.Name, err));
    return;
  }
  p.Draining = true;
}

void WorkerRegistry::drainAll() {
  for (auto& [name, p] : workers_) drain(*p);
}

bool WorkerRegistry::exited(const std::shared_ptr<Process>& p, SteadyTime now) {
  // Comparing pointers keeps a newer worker that has since been registered under the same name.
  if (auto it = workers_.find(p->Name); it != workers_.end() && it->second == p) {
    workers_.erase(it);
  }
  if (p->Draining) return false;
  heldBack_[p->Name] = later(now, p->restartDelay);
  return true;
}

void WorkerRegistry::release(const std::vector<std::string>& names) {
  for (const std::string& name : names) heldBack_.erase(name);
}

void WorkerRegistry::markKept(const std::set<std::string>& runIds) {
  // Recomputed for every worker, so one whose run id is absent from the set is reset to false.
  for (auto& [name, p] : workers_) p->outputKept = runIds.count(runId(p->journal)) > 0;
}

std::vector<Worker> WorkerRegistry::statuses() const {
  std::vector<Worker> out;
  out.reserve(workers_.size());
  for (const auto& [name, p] : workers_) out.push_back(*p);
  return out;
}

}  // namespace drovik::sup
