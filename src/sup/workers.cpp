// Starting workers with their contract, journalling them, draining them, and the bookkeeping
// after they exit.
#include "sup/workers.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "platform/platform.h"
#include "sup/log_writer.h"

namespace drovik::sup {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::vector<std::string> launchArgs(const std::optional<std::vector<std::string>>& args,
                                    const std::string& name, const std::string& host,
                                    int64_t slot) {
  std::vector<std::string> out;
  const size_t n = args ? args->size() : 0;
  out.reserve(n + 2);
  for (size_t i = 0; i < n; ++i) {
    std::string a = (*args)[i];
    if (a == "--name") {
      ++i;  // drop its value too
      continue;
    }
    if (a.starts_with("--name=")) continue;
    replaceAll(a, "{i}", std::to_string(slot));
    replaceAll(a, "{host}", host);
    out.push_back(std::move(a));
  }
  out.push_back("--name");
  out.push_back(name);
  return out;
}

bool sameProcess(int64_t pid, const std::string& started) {
  if (pid <= 0 || !platform::processAlive(pid)) return false;
  const std::string current = platform::processStart(pid);
  return started.empty() || current.empty() || started == current;
}

void write(base::JsonWriter& w, const Process& p) {
  w.beginObject();
  writeFields(w, static_cast<const Worker&>(p));
  w.key("drainFile").string(p.DrainFile);
  w.key("device").string(p.Device);
  w.key("ownerPid").integer(p.OwnerPID);
  if (!p.OwnerStart.empty()) w.key("ownerStart").string(p.OwnerStart);
  if (!p.ProcessStart.empty()) w.key("processStart").string(p.ProcessStart);
  w.endObject();
}

base::Error read(const base::Json& j, Process& p) {
  base::ObjectReader r(j, "process");
  readFields(r, static_cast<Worker&>(p));
  r.str("drainFile", p.DrainFile).str("device", p.Device).i64("ownerPid", p.OwnerPID);
  r.str("ownerStart", p.OwnerStart).str("processStart", p.ProcessStart);
  return r.error();
}

void Process::cleanup() const {
  (void)platform::removeFile(DrainFile);
  (void)platform::removeFile(journal);
}

void Manager::drain(Process& p) {
  if (p.Draining) return;
  if (base::Error err = platform::writeFile(p.DrainFile, "drain\n", 0600)) {
    base::logLine(base::format("无法排空 %s: %v", p.Name, err));
    return;
  }
  p.Draining = true;
}

void Manager::drainAllLocked() {
  for (auto& [workerName, p] : workers_) drain(*p);
}

base::Error Manager::spawnLocked(const Desired& d) {
  base::Result<std::string> id = base::randomBytes(16);
  if (!id) return id.error();
  const std::string base =
      platform::pathJoin(platform::pathJoin(dir_, ".scene-runs"), base::hexEncode(*id));

  auto p = std::make_shared<Process>();
  static_cast<Worker&>(*p) = d.worker;
  p->Device = name_;
  p->OwnerPID = platform::processId();
  p->OwnerStart = ownStart_;
  p->signature = d.signature;
  p->journal = base + ".json";
  p->DrainFile = base + ".drain";
  p->restartDelay = d.program.Delay();

  platform::SpawnSpec spec;
  spec.exec = d.program.Exec;
  spec.args = launchArgs(d.program.Args, d.worker.Name, host_, d.worker.Slot);
  spec.dir = dir_;
  spec.env = platform::environment();
  if (d.program.Env) {
    for (const auto& [k, v] : *d.program.Env) spec.env.push_back(k + "=" + v);
  }
  spec.env.insert(spec.env.end(), {
                                      "LAUNCH_TYPE=cli",
                                      "WORKER_NAME=" + d.worker.Name,
                                      "VELKOR_APP_ID=" + d.worker.AppID,
                                      "VELKOR_SCENE_ID=" + d.worker.SceneID,
                                      "VELKOR_SCENE_TYPE=" + d.plan.TaskType,
                                      "VELKOR_SCENE_METHOD=" + d.plan.ImpleMethod,
                                      "VELKOR_DRAIN_FILE=" + p->DrainFile,
                                      "VELKOR_OWNER_PID=" + std::to_string(p->OwnerPID),
                                  });

  const std::string logPath =
      platform::pathJoin(platform::pathJoin(dir_, "logs"), d.worker.Name + ".log");
  base::Result<std::unique_ptr<RotatingWriter>> opened = RotatingWriter::open(logPath);
  if (!opened) return opened.error();
  std::shared_ptr<RotatingWriter> log = std::move(*opened);

  base::Result<int64_t> pid = watcher_->start(
      spec, [log](std::string_view chunk) { return log->write(chunk).second; },
      [this, p, log](const base::Error& result) {
        (void)log->close();
        onWorkerExit(p, result);
      });
  if (!pid) {
    (void)log->close();
    return pid.error();
  }
  p->Running = true;
  p->PID = *pid;
  p->ProcessStart = platform::processStart(*pid);
  workers_[p->Name] = p;

  // Written to a temporary file, flushed and moved into place, so that a crash never leaves a
  // partial journal that would stop the next start-up.
  const std::string tmp = base + ".tmp";
  base::Error err = platform::writeFile(tmp, base::toJson(*p), 0600, /*durable=*/true);
  if (!err) err = platform::renameFile(tmp, p->journal);
  if (err) {
    (void)platform::removeFile(tmp);
    drain(*p);
  }
  return err;
}

void Manager::onWorkerExit(const std::shared_ptr<Process>& p, const base::Error& result) {
  {
    std::lock_guard lock(mu);
    p->cleanup();
    if (auto it = workers_.find(p->Name); it != workers_.end() && it->second == p)
      workers_.erase(it);
    if (!p->Draining) {
      base::logLine(base::format("实例 %s 已退出: %v", p->Name, result));
      retry_[p->Name] = std::chrono::steady_clock::now() + p->restartDelay;
    }
  }
  wake_.notify();
}

}  // namespace drovik::sup
