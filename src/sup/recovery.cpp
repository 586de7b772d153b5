// Re-adopting the workers a previous daemon left running, and forgetting them once they exit.
#include "base/format.h"
#include "platform/platform.h"
#include "sup/workers.h"

namespace drovik::sup {
namespace {

// The extension of a path: from its last "." after the last separator.
std::string_view extension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

base::Error Manager::recoverProcesses() {
  const std::string runs = platform::pathJoin(dir_, ".scene-runs");
  base::Result<std::vector<platform::DirEntry>> entries = platform::listDir(runs);
  if (!entries) return entries.error();
  const std::string cleanRuns = platform::pathClean(runs);
  const int64_t self = platform::processId();
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir || !e.name.ends_with(".json")) continue;
    const std::string path = platform::pathJoin(runs, e.name);
    base::Result<std::string> text = platform::readFile(path, kMaxJournalBytes);
    if (!text) return text.error();
    auto p = std::make_shared<Process>();
    base::Result<base::Json> json = base::parseJson(*text);
    base::Error decodeErr = json ? read(*json, *p) : json.error();
    if (decodeErr) return base::errorf("读取运行记录 %s: %w", e.name, decodeErr);
    if (p->Device != name_) continue;  // another device's journal in a shared directory
    if (p->Name.empty() || p->PID <= 0 || platform::pathDir(p->DrainFile) != cleanRuns ||
        extension(p->DrainFile) != ".drain") {
      return base::errorf("无效运行记录 %s", e.name);
    }
    p->recovered = true;
    p->journal = path;
    // The drain file goes next to the journal under the journal's own name, whatever else the
    // journal's text may say: nothing outside the runs directory is ever written or removed.
    p->DrainFile = platform::pathJoin(runs, runId(path) + ".drain");
    p->Draining = false;
    if (!sameProcess(p->PID, p->ProcessStart)) {
      p->cleanup();
      continue;
    }
    if (p->OwnerPID != self && sameProcess(p->OwnerPID, p->OwnerStart)) {
      return base::errorf("设备 %s 已由守护进程 PID %d 管理", name_, p->OwnerPID);
    }
    workers_[p->Name] = p;
    drain(*p);
  }
  return {};
}

void Manager::reapRecoveredLocked() {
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

}  // namespace drovik::sup
