#include "sup/launch.h"

#include "base/crypto.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "platform/platform.h"

namespace drovik::sup {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// The two ends of a spawned worker, its exit and the end of its output, which may be reported
// by different threads; `done` runs once both are in, with the exit's result or else the copy
// error.
class BothEnds {
 public:
  explicit BothEnds(std::function<void(base::Error)> done) : done_(std::move(done)) {}
  void exited(base::Error result) { arrive(&exit_, std::move(result)); }
  void outputEnded(base::Error copyError) { arrive(&copy_, std::move(copyError)); }

 private:
  void arrive(base::Error* slot, base::Error value) {
    {
      base::MutexLock lock(mu_);
      if (left_ == 0) return;  // both were in already
      *slot = std::move(value);
      if (--left_ > 0) return;
    }
    done_(exit_ ? exit_ : copy_);
  }

  std::function<void(base::Error)> done_;
  base::Mutex mu_;
  int left_ GUARDED_BY(mu_) = 2;
  base::Error exit_;  // written under mu_, read once both are in
  base::Error copy_;
};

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

base::Result<Launched> launchWorker(const LaunchSite& site, const Desired& d,
                                    platform::KeeperClient* keeper, EndedFn ended) {
  base::Result<std::string> id = base::randomBytes(16);
  if (!id) return id.error();
  const std::string base = platform::pathJoin(runsDir(site.dir), base::hexEncode(*id));

  auto p = std::make_shared<Process>();
  static_cast<Worker&>(*p) = d.worker;
  p->Device = site.device;
  p->OwnerPID = site.ownerPid;
  p->OwnerStart = site.ownerStart;
  p->signature = d.signature;
  p->journal = base + ".json";
  p->DrainFile = base + ".drain";
  p->restartDelay = d.program.Delay();

  platform::SpawnSpec spec;
  spec.exec = d.program.Exec;
  spec.args = launchArgs(d.program.Args, d.worker.Name, site.host, d.worker.Slot);
  spec.dir = site.dir;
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
      platform::pathJoin(platform::pathJoin(site.dir, "logs"), d.worker.Name + ".log");
  base::Result<std::unique_ptr<RotatingWriter>> opened = RotatingWriter::open(logPath, *site.disk);
  if (!opened) return opened.error();
  std::shared_ptr<RotatingWriter> log = std::move(*opened);

  // The child waits at its gate until the journal naming it is on disk: a daemon that dies
  // before opening the gate leaves no worker that nobody would ever drain.
  base::Result<platform::GatedChild> child = platform::GatedChild::start(spec);
  if (!child) {
    (void)log->close();
    return child.error();
  }
  p->Running = true;
  p->PID = child->pid();
  p->ProcessStart = platform::processStart(p->PID);

  // The output goes to the keeper before the program can print anything, so that no moment is
  // left where this daemon holds the only reading end. Without a keeper the daemon copies it.
  const auto newEnds = [&ended, p] {
    return std::make_shared<BothEnds>(
        [ended, p](base::Error result) { ended(p, std::move(result)); });
  };
  auto ends = newEnds();
  bool kept = false;
  if (keeper != nullptr) {
    kept =
        !keeper->hold(runId(p->journal), child->output(), logPath,
                      [ends](base::Error copyError) { ends->outputEnded(std::move(copyError)); });
    // A refused hand-over may already have reported an end: the daemon's copy starts afresh.
    if (!kept) ends = newEnds();
  }
  if (kept) {
    child->dropOutput();
    (void)log->close();  // the keeper writes the log
    log.reset();
  }

  if (base::Error err = writeJournal(*site.disk, *p, site.holdJournal)) {
    if (log) (void)log->close();
    return err;  // the child goes with `child`, without having run anything
  }
  if (base::Error err = child->open()) {
    p->cleanup();
    if (log) (void)log->close();
    return err;
  }
  return Launched{std::move(p), std::move(*child), std::move(log), std::move(ends)};
}

void watchWorker(platform::ChildWatcher& watcher, Launched launched) {
  std::shared_ptr<BothEnds> ends = std::move(launched.ends);
  if (!launched.log) {
    watcher.watch(std::move(launched.child), nullptr,
                  [ends](base::Error result) { ends->exited(std::move(result)); });
    return;
  }
  std::shared_ptr<RotatingWriter> log = std::move(launched.log);
  watcher.watch(
      std::move(launched.child), [log](std::string_view chunk) { return log->write(chunk).second; },
      [ends, log](base::Error result) {
        (void)log->close();
        ends->exited(std::move(result));
        ends->outputEnded({});  // copied here: the watcher saw the end of output too
      });
}

}  // namespace drovik::sup
