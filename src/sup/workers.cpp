// Starting workers with their contract, journalling them, draining them, and the bookkeeping
// after they exit.
#include "sup/workers.h"

#include <thread>

#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/mutex.h"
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

std::string runId(const std::string& journalPath) {
  const size_t slash = journalPath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? journalPath : journalPath.substr(slash + 1);
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name;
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

namespace {

// `t` + `delay`, or the end of time where that would overflow (a restart delay of centuries).
SteadyTime later(SteadyTime t, std::chrono::nanoseconds delay) {
  const auto room = SteadyTime::max() - t;
  if (delay >= room) return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(delay);
}

}  // namespace

void Manager::startWorkers(const base::Context& ctx, const std::vector<Desired>& starts) {
  for (const Desired& d : starts) {
    if (ctx.done()) return;  // shutting down: nothing new starts
    if (base::Error err = spawn(d)) {
      StateLock lock(*this);
      addWarningLocked(base::format("%s: %v", d.worker.Name, err));
      retry_[d.worker.Name] = later(std::chrono::steady_clock::now(), d.program.Delay());
    }
  }
}

namespace {

// Writes the journal to a temporary file, flushes it, moves it into place and flushes the
// directory, so that the journal is on disk before the worker it names runs, and a crash never
// leaves a partial one that would stop the next start-up.
base::Error writeJournal(const Process& p, const std::string& hold) {
  if (!hold.empty() && platform::statPath(hold, /*follow=*/false)) {
    // Tests only: the sync is held up while the file exists; "<file>.held" says it is.
    (void)platform::writeFile(hold + ".held", "", 0600);
    while (platform::statPath(hold, /*follow=*/false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  base::Error err = platform::replaceFile(p.journal, base::toJson(p), 0600, /*durable=*/true);
  if (err) (void)platform::removeFile(p.journal);
  return err;
}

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

}  // namespace

platform::KeeperClient* Manager::keeper() {
  if (!keepOutput_) return nullptr;
  if (keeper_ && keeper_->connected()) return keeper_.get();
  keeper_.reset();
  base::Result<std::string> self = platform::executablePath();
  if (!self) return nullptr;
  base::Result<std::unique_ptr<platform::KeeperClient>> client = platform::KeeperClient::connect(
      platform::pathJoin(dir_, ".scene-runs"),
      platform::pathJoin(platform::pathDir(*self), platform::kOutputKeeperName));
  if (!client) {
    base::logLine(base::format("output keeper unavailable, the daemon copies worker output: %v",
                               client.error()));
    return nullptr;
  }
  keeper_ = std::move(*client);
  return keeper_.get();
}

base::Error Manager::spawn(const Desired& d) {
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
  const auto newEnds = [this, p] {
    return std::make_shared<BothEnds>([this, p](base::Error result) { onWorkerExit(p, result); });
  };
  auto ends = newEnds();
  bool kept = false;
  if (platform::KeeperClient* k = keeper()) {
    kept = !k->hold(runId(p->journal), child->output(), logPath,
                    [ends](base::Error copyError) { ends->outputEnded(std::move(copyError)); });
    // A refused hand-over may already have reported an end: the daemon's copy starts afresh.
    if (!kept) ends = newEnds();
  }
  if (kept) {
    child->dropOutput();
    (void)log->close();  // the keeper writes the log
  }

  if (base::Error err = writeJournal(*p, holdJournal_)) {
    (void)log->close();
    return err;  // the child goes with `child`, without having run anything
  }
  if (base::Error err = child->open()) {
    p->cleanup();
    (void)log->close();
    return err;
  }

  StateLock lock(*this);
  workers_[p->Name] = p;
  if (kept) {
    watcher_->watch(std::move(*child), nullptr,
                    [ends](base::Error result) { ends->exited(std::move(result)); });
  } else {
    watcher_->watch(
        std::move(*child), [log](std::string_view chunk) { return log->write(chunk).second; },
        [ends, log](base::Error result) {
          (void)log->close();
          ends->exited(std::move(result));
          ends->outputEnded({});  // copied here: the watcher saw the end of output too
        });
  }
  return {};
}

void Manager::onWorkerExit(const std::shared_ptr<Process>& p, const base::Error& result) {
  bool logExit = false;
  {
    StateLock lock(*this);
    if (auto it = workers_.find(p->Name); it != workers_.end() && it->second == p) {
      workers_.erase(it);
    }
    // From here on nothing reaches `p` any more, so its files can go without the lock: a new
    // worker under the same name has a new run id and files of its own.
    if (!p->Draining) {
      logExit = true;
      retry_[p->Name] = later(std::chrono::steady_clock::now(), p->restartDelay);
    }
  }
  p->cleanup();
  if (logExit) base::logLine(base::format("实例 %s 已退出: %v", p->Name, result));
  wake_.notify();
}

}  // namespace drovik::sup
