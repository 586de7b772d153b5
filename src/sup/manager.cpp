#include "sup/manager.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/platform.h"
#include "sup/runtimes.h"
#include "sup/workers.h"

namespace drovik::sup {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 10s;
constexpr auto kDrainAfterFailures = 60s;
constexpr auto kShutdownPass = 250ms;

}  // namespace

Manager::~Manager() = default;

base::Result<std::unique_ptr<Manager>> Manager::New(const std::string& dir, const std::string& name,
                                                    bool keepOutput) {
  base::Result<std::string> host = platform::hostName();
  if (!host) return host.error();
  std::string deviceName = name;
  if (deviceName.empty()) deviceName = platform::envValue("DROVIK_NAME");
  if (deviceName.empty()) deviceName = "cli@" + *host;
  base::Result<std::string> abs = platform::absolutePath(dir);
  if (!abs) return abs.error();
  for (const char* sub : {"logs", ".scene-runs"}) {
    if (base::Error err = platform::makeDirs(platform::pathJoin(*abs, sub), 0700)) return err;
  }
  const Settings settings = deviceSettings(*abs);

  std::unique_ptr<Manager> m(new Manager());
  m->dir_ = *abs;
  m->name_ = deviceName;
  m->host_ = *host;
  m->cloud_ = loadCloud(settings);
  m->legacyDescriptors_ = settings("WORKER_LEGACY_DESCRIPTORS") == "1";
  m->python_ = pythonExecutable(settings("WORKER_PYTHON"));
  m->runtimes_ = runtimeCapabilities(m->dir_, m->python_);
  m->ownStart_ = platform::processStart(platform::processId());
  m->holdJournal_ = platform::envValue("DROVIK_TEST_HOLD_JOURNAL");
  base::Result<std::unique_ptr<platform::ChildWatcher>> watcher = platform::ChildWatcher::create();
  if (!watcher) return watcher.error();
  m->watcher_ = std::move(*watcher);
  {
    StateLock lock(*m);  // no other thread exists yet; the lock keeps the analysis simple
    if (base::Error err = m->recoverProcesses()) return err;
  }
  m->keepOutput_ = keepOutput;
  if (platform::KeeperClient* keeper = m->keeper()) {
    // Match what the keeper still holds to the workers re-adopted from their journals.
    const std::set<std::string> held(keeper->held().begin(), keeper->held().end());
    StateLock lock(*m);
    for (auto& [workerName, p] : m->workers_) {
      p->outputKept = held.count(runId(p->journal)) > 0;
    }
  }
  return m;
}

void Manager::Run(const base::Context& ctx) {
  // A tick that falls due during a cycle waits; ticks never pile up.
  auto nextTick = std::chrono::steady_clock::now() + kTick;
  while (!ctx.done()) {
    sync(ctx);
    const auto now = std::chrono::steady_clock::now();
    if (nextTick <= now) {
      // The tick fell due during the cycle: it is pending, so the next cycle starts at once.
      nextTick = now + kTick;
      continue;
    }
    if (!wake_.waitUntil(nextTick, ctx) && std::chrono::steady_clock::now() >= nextTick) {
      nextTick += kTick;
    }
  }
  {
    StateLock lock(*this);
    stopping_ = true;
  }
  for (;;) {
    size_t left;
    {
      StateLock lock(*this);
      reapRecoveredLocked();
      drainAllLocked();
      left = workers_.size();
    }
    if (left == 0) break;
    std::this_thread::sleep_for(kShutdownPass);
  }
}

void Manager::sync(const base::Context& ctx) {
  meta::LoadResult loaded;
  if (legacyDescriptors_) loaded = meta::LoadDir(dir_);
  {
    StateLock lock(*this);
    reapRecoveredLocked();
    programs_ = std::move(loaded.programs);
    warnings_.reset();
    if (!loaded.warnings.empty()) warnings_ = std::move(loaded.warnings);
  }
  // The snapshot published as the lock was released holds the report as of then.
  const std::shared_ptr<const Published> published = snapshot();
  base::Result<std::vector<Plan>> plans =
      cloud_.heartbeat(ctx, static_cast<const Report&>(published->status));

  std::vector<Desired> starts;
  {
    StateLock lock(*this);
    if (ctx.done()) return;
    if (!plans) {
      const std::string text = plans.error().text();
      if (text != lastError_) base::logLine(base::format("场景计划同步失败: %v", plans.error()));
      lastError_ = text;
      if (lastSync_ != base::kZeroTime &&
          std::chrono::steady_clock::now() - lastSyncSteady_ >= kDrainAfterFailures) {
        drainAllLocked();
      }
      return;
    }
    lastSync_ = std::chrono::system_clock::now();
    lastSyncSteady_ = std::chrono::steady_clock::now();
    lastError_.clear();
    plans_ = std::move(*plans);
    prepareReleases(ctx, updateReleaseFactsLocked());
    starts = reconcileLocked();
  }
  startWorkers(ctx, starts);
}

Report Manager::reportLocked() const {
  Report r;
  r.Protocol = 3;
  r.Name = name_;
  r.Host = host_;
  r.PID = platform::processId();
  r.Platform = std::string(platform::platformName());
  for (const auto& [runtime, version] : runtimes_) {
    r.Runtimes.push_back(runtime);
    if (!version.empty()) r.RuntimeVersions[runtime] = version;
  }
  std::sort(r.Runtimes.begin(), r.Runtimes.end());
  r.Releases.reserve(installed_.size());
  r.Workers.reserve(workers_.size());
  for (const auto& [key, inst] : installed_) r.Releases.push_back(*inst);
  std::sort(r.Releases.begin(), r.Releases.end(),
            [](const InstallStatus& a, const InstallStatus& b) {
              return a.PackageID != b.PackageID ? a.PackageID < b.PackageID : a.Version < b.Version;
            });
  if (programs_) {
    for (const auto& [key, program] : *programs_) r.Programs.push_back(program);
  }
  for (const auto& [workerName, p] : workers_) r.Workers.push_back(*p);
  std::sort(r.Programs.begin(), r.Programs.end(),
            [](const meta::Program& a, const meta::Program& b) { return a.Key < b.Key; });
  std::sort(r.Workers.begin(), r.Workers.end(),
            [](const Worker& a, const Worker& b) { return a.Name < b.Name; });
  return r;
}

Manager::StateLock::StateLock(Manager& m) : m_(m) { m_.mu.lock(); }

Manager::StateLock::~StateLock() NO_THREAD_SAFETY_ANALYSIS {
  m_.publishLocked();
  m_.mu.unlock();
}

void Manager::publishLocked() {
  auto next = std::make_shared<Published>();
  sup::Status& s = next->status;
  static_cast<Report&>(s) = reportLocked();
  s.LegacyDescriptors = legacyDescriptors_;
  s.Plans = plans_;
  s.Warnings = warnings_;
  s.LastSync = lastSync_;
  s.Error = lastError_;
  s.Stopping = stopping_;
  // Only this thread (holding `mu`) publishes, so the comparison cannot race another publisher.
  const std::shared_ptr<const Published> current = snapshot();
  if (current && current->status == s) return;
  next->generation = current ? current->generation + 1 : 1;
  base::MutexLock lock(publishedMu_);
  published_ = std::move(next);
}

std::shared_ptr<const Manager::Published> Manager::snapshot() const {
  base::MutexLock lock(publishedMu_);
  return published_;
}

sup::Status Manager::Status() const { return snapshot()->status; }

std::shared_ptr<const std::string> Manager::StatusJson() const {
  const std::shared_ptr<const Published> p = snapshot();
  std::call_once(p->encoded, [&] {
    std::string json = base::toJson(p->status);
    json += '\n';
    p->json = std::make_shared<const std::string>(std::move(json));
  });
  return p->json;
}

void Manager::addWarningLocked(std::string text) {
  if (!warnings_) warnings_.emplace();
  warnings_->push_back(std::move(text));
}

void Manager::Reload() { wake_.notify(); }

const std::vector<Plan>& Manager::plansLocked() const {
  static const std::vector<Plan> none;
  return plans_ ? *plans_ : none;
}

}  // namespace drovik::sup
