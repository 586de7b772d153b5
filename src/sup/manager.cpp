/*
 * Runs the supervisor. New builds the site, watcher, install table and worker registry, and
 * re-adopts journalled workers. Run repeats sync cycles until the context ends, then drains until
 * no worker is left. Each cycle sends a heartbeat outside the lock, then under StateLock stores
 * the plans, drives installs and asks the planner what to drain and start; the starts happen after
 * the lock is released. Install and exit callbacks on other threads take the same lock and wake
 * the loop, and every StateLock release republishes the snapshot that Status and StatusJson read.
 */
#include "sup/manager.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/platform.h"
#include "sup/cache.h"
#include "sup/packages.h"
#include "sup/runtimes.h"

namespace drovik::sup {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 10s;
// After this long without a successful heartbeat, each failed cycle drains every worker.
constexpr auto kDrainAfterFailures = 60s;
// Pause between shutdown passes, which repeat until the registry is empty.
constexpr auto kShutdownPass = 250ms;

}  // namespace

Manager::~Manager() NO_THREAD_SAFETY_ANALYSIS {
  // The install slots end first, while the state their reports touch is whole. Nothing changes
  // the table any more; the installs that end take the lock to report.
  if (installs_) installs_->stop();
}

base::Result<std::unique_ptr<Manager>> Manager::New(const Options& options) {
  base::Result<std::string> host = platform::hostName();
  if (!host) return host.error();
  std::string deviceName = options.name;
  // Name order: the option, then DROVIK_NAME, then "cli@" and the host, e.g. host "lab1" gives
  // "cli@lab1".
  if (deviceName.empty()) deviceName = platform::envValue("DROVIK_NAME");
  if (deviceName.empty()) deviceName = "cli@" + *host;
  base::Result<std::string> abs = platform::absolutePath(options.dir);
  if (!abs) return abs.error();
  // Both directories exist before the registry reads the runs directory in recover.
  for (const std::string& sub : {platform::pathJoin(*abs, "logs"), runsDir(*abs)}) {
    if (base::Error err = platform::makeDirs(sub, 0700)) return err;
  }
  const Settings settings = deviceSettings(*abs);

  std::unique_ptr<Manager> m(new Manager());
  m->cloud_ = loadCloud(settings);
  m->legacyDescriptors_ = settings("WORKER_LEGACY_DESCRIPTORS") == "1";
  m->python_ = pythonExecutable(settings("WORKER_PYTHON"));
  m->runtimes_ = runtimeCapabilities(*abs, m->python_);
  m->hostScript_ = platform::pathJoin(*abs, kHostScript);
  m->clock_ = options.clock ? options.clock : &systemClock();
  const Disk& disk = options.disk ? *options.disk : realDisk();
  m->keepOutput_ = options.keepOutput;
  m->site_ = LaunchSite{*abs,
                        deviceName,
                        *host,
                        platform::processId(),
                        platform::processStart(platform::processId()),
                        platform::envValue("DROVIK_TEST_HOLD_JOURNAL"),
                        &disk};
  base::Result<std::unique_ptr<platform::ChildWatcher>> watcher = platform::ChildWatcher::create();
  if (!watcher) return watcher.error();
  m->watcher_ = std::move(*watcher);
  {
    StateLock lock(*m);  // no other thread exists yet; the lock keeps the analysis simple
    Manager* self = m.get();
    // Installs run on the install slots with the cloud, directory and runtimes that New set once;
    // each outcome comes back through installEnded.
    m->installs_.emplace(
        [self](const base::Context& ctx, const Release& r) {
          return install(ctx, self->cloud_, self->dir(), r, self->runtimes_);
        },
        [self](InstallTable::Outcome o) { self->installEnded(std::move(o)); }, m->runtimes_);
    m->registry_.emplace(runsDir(*abs), deviceName, disk);
    // A recovery error makes New fail; the unique_ptr then destroys the partial Manager, whose
    // destructor stops the install slots.
    if (base::Error err = m->registry_->recover(platform::processId())) return err;
  }
  // Only with keepOutput and a reachable keeper: run ids the keeper still holds mark the matching
  // re-adopted workers as kept.
  if (platform::KeeperClient* keeper = m->keeper()) {
    // Match what the keeper still holds to the workers re-adopted from their journals.
    const std::set<std::string> held(keeper->held().begin(), keeper->held().end());
    StateLock lock(*m);
    m->registry_->markKept(held);
  }
  return m;
}

void Manager::Run(const base::Context& ctx) {
  // A tick that falls due during a cycle waits; ticks never pile up.
  auto nextTick = clock_->now() + kTick;
  while (!ctx.done()) {
    sync(ctx);
    const SteadyTime now = clock_->now();
    if (nextTick <= now) {
      // The tick fell due during the cycle: it is pending, so the next cycle starts at once.
      nextTick = now + kTick;
      continue;
    }
    // Turns the time left on clock_ into a deadline on the real steady clock: with the tick 4 s
    // after now, the wait lasts up to 4 s.
    const auto wakeAt = std::chrono::steady_clock::now() + (nextTick - now);
    // The tick moves on by one period only when the wait returns false and clock_ shows it due;
    // otherwise the next cycle keeps the same deadline, so a Reload or a worker's end never pushes
    // the regular tick back.
    if (!wake_.waitUntil(wakeAt, ctx) && clock_->now() >= nextTick) nextTick += kTick;
  }
  {
    StateLock lock(*this);
    // Set under the lock, so the published status shows Stopping before the drain passes begin.
    stopping_ = true;
  }
  for (;;) {
    size_t left;
    {
      StateLock lock(*this);
      registry_->reapRecovered();
      registry_->drainAll();
      left = registry_->workers().size();
    }
    // Returns once the registry is empty, checking every 250 ms with no time limit.
    if (left == 0) break;
    std::this_thread::sleep_for(kShutdownPass);
  }
}

void Manager::sync(const base::Context& ctx) {
  meta::LoadResult loaded;
  // Descriptors are read from disk before taking the lock; with legacy descriptors off, `loaded`
  // keeps its defaults and programs_ takes them.
  if (legacyDescriptors_) loaded = meta::LoadDir(dir());
  {
    StateLock lock(*this);
    registry_->reapRecovered();
    programs_ = std::move(loaded.programs);
    // Warnings are cleared each cycle, so a warning lasts from the cycle that raised it until the
    // next one starts.
    warnings_.reset();
    if (!loaded.warnings.empty()) warnings_ = std::move(loaded.warnings);
  }
  // The snapshot published as the lock was released holds the report as of then.
  const std::shared_ptr<const Published> published = snapshot();
  // The network call runs without mu, so Status, installs and worker callbacks are not held up by
  // it.
  base::Result<PlanList> plans =
      cloud_.heartbeat(ctx, static_cast<const Report&>(published->status));

  std::vector<Desired> starts;
  {
    StateLock lock(*this);
    // Checked after the heartbeat: a context that ended during the call discards its result.
    if (ctx.done()) return;
    if (!plans) {
      const std::string text = plans.error().text();
      // Logged only when the text differs from the previous failure, so a failure that repeats is
      // logged once.
      if (text != lastError_) base::logLine(base::format("场景计划同步失败: %v", plans.error()));
      lastError_ = text;
      // lastSync_ at zero means no heartbeat ever succeeded, so nothing drains before the first
      // success; after that, e.g. success at 100 s and failure at 165 s on the steady clock, every
      // worker is drained.
      if (lastSync_ != base::kZeroTime && clock_->now() - lastSyncSteady_ >= kDrainAfterFailures) {
        registry_->drainAll();
      }
      return;
    }
    lastSync_ = clock_->wallNow();
    lastSyncSteady_ = clock_->now();
    lastError_.clear();
    plans_ = std::move(*plans);
    // track reports whether the plans' releases changed; prepare then schedules installs for the
    // new plans at the current time.
    const bool releasesChanged = installs_->track(plans_);
    installs_->prepare(ctx, plansLocked(), releasesChanged, clock_->now());
    starts = reconcileLocked();
  }
  // Launching touches the disk and processes, so it runs after the lock is released.
  startWorkers(ctx, starts);
}

std::vector<Desired> Manager::reconcileLocked() {
  const InstallTable& installs = *installs_;
  // Captures the table by reference; used only inside planWorkers, which runs while mu is held.
  const std::function<const std::string*(const Release&)> packageDir =
      [&installs](const Release& r) { return installs.packageDir(r); };
  Decisions d = planWorkers(PlanInputs{
      .device = name(),
      .plans = plansLocked(),
      .workers = registry_->workers(),
      .programs = programs_,
      .packageDir = packageDir,
      .hostScript = hostScript_,
      .python = python_,
      .heldBack = registry_->heldBack(),
      .now = clock_->now(),
  });
  for (std::string& text : d.warnings) addWarningLocked(std::move(text));
  // Drain names come from the worker list given to the planner, which cannot change while mu is
  // held.
  for (const std::string& name : d.drain) registry_->drain(*registry_->workers().at(name));
  registry_->release(d.release);
  // The log gives how many workers start this cycle and how many the planner left for a later one.
  if (d.deferred > 0) {
    base::logLine(base::format("本轮启动 %d 个实例，其余 %d 个留待下一轮",
                               static_cast<int64_t>(d.start.size()), d.deferred));
  }
  return std::move(d.start);
}

void Manager::installEnded(InstallTable::Outcome outcome) {
  bool recorded;
  {
    StateLock lock(*this);
    recorded = installs_->finish(outcome, clock_->now());
  }
  // Only an outcome that finish records wakes the loop for an early cycle; the notify comes after
  // the lock is released.
  if (recorded) wake_.notify();
}

void Manager::startWorkers(const base::Context& ctx, const std::vector<Desired>& starts) {
  for (const Desired& d : starts) {
    if (ctx.done()) return;  // shutting down: nothing new starts
    if (base::Error err = spawn(d)) {
      StateLock lock(*this);
      addWarningLocked(base::format("%s: %v", d.worker.Name, err));
      // later() gives the earliest restart time from now and the program's restart delay; until
      // then the name is in heldBack for the planner.
      registry_->holdBack(d.worker.Name, later(clock_->now(), d.program.Delay()));
    }
  }
}

base::Error Manager::spawn(const Desired& d) {
  base::Result<Launched> launched = launchWorker(
      site_, d, keeper(),
      [this](const std::shared_ptr<Process>& p, base::Error result) { workerEnded(p, result); });
  if (!launched) return launched.error();
  StateLock lock(*this);
  // Registering and watching under one lock means workerEnded, which also takes mu, always finds
  // the worker registered.
  registry_->add(launched->process);
  watchWorker(*watcher_, std::move(*launched));
  return {};
}

void Manager::workerEnded(const std::shared_ptr<Process>& p, const base::Error& result) {
  bool unrequested;
  {
    StateLock lock(*this);
    // Only an exit the registry reports as unrequested is logged.
    unrequested = registry_->exited(p, clock_->now());
  }
  // Nothing reaches `p` any more, so its files can go without the lock: a new worker under the
  // same name has a new run id and files of its own.
  p->cleanup();
  if (unrequested) base::logLine(base::format("实例 %s 已退出: %v", p->Name, result));
  // Wakes the loop so a replacement can be planned without waiting for the tick.
  wake_.notify();
}

platform::KeeperClient* Manager::keeper() {
  if (!keepOutput_) return nullptr;
  // A live connection is reused; a dropped one is released and a new connection is tried on the
  // next call, so a keeper that comes back is picked up by a later cycle.
  if (keeper_ && keeper_->connected()) return keeper_.get();
  keeper_.reset();
  base::Result<std::string> self = platform::executablePath();
  if (!self) return nullptr;
  base::Result<std::unique_ptr<platform::KeeperClient>> client = platform::KeeperClient::connect(
      runsDir(dir()), platform::pathJoin(platform::pathDir(*self), platform::kOutputKeeperName));
  if (!client) {
    base::logLine(base::format("output keeper unavailable, the daemon copies worker output: %v",
                               client.error()));
    return nullptr;
  }
  keeper_ = std::move(*client);
  return keeper_.get();
}

Report Manager::reportLocked() const {
  Report r;
  r.Protocol = 3;
  r.Name = site_.device;
  r.Host = site_.host;
  r.PID = platform::processId();
  r.Platform = std::string(platform::platformName());
  for (const auto& [runtime, version] : runtimes_) {
    r.Runtimes.push_back(runtime);
    if (!version.empty()) r.RuntimeVersions[runtime] = version;
  }
  // Sorting gives equal states equal reports, so publishLocked can skip an unchanged one.
  std::sort(r.Runtimes.begin(), r.Runtimes.end());
  r.Releases = installs_->statuses();
  if (programs_) {
    for (const auto& [key, program] : *programs_) r.Programs.push_back(program);
  }
  r.Workers = registry_->statuses();  // by name
  std::sort(r.Programs.begin(), r.Programs.end(),
            [](const meta::Program& a, const meta::Program& b) { return a.Key < b.Key; });
  return r;
}

Manager::StateLock::StateLock(Manager& m) : m_(m) { m_.mu.lock(); }

Manager::StateLock::~StateLock() NO_THREAD_SAFETY_ANALYSIS {
  // Publishing before unlocking means no reader sees a snapshot older than the last release.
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
  // An unchanged state keeps the current snapshot, with its generation and any JSON already
  // encoded.
  if (current && current->status == s) return;
  // The first snapshot has generation 1, and each change adds one.
  next->generation = current ? current->generation + 1 : 1;
  base::MutexLock lock(publishedMu_);
  published_ = std::move(next);
}

std::shared_ptr<const Manager::Published> Manager::snapshot() const {
  base::MutexLock lock(publishedMu_);
  return published_;
}

// New releases a StateLock before returning, so a snapshot always exists here.
sup::Status Manager::Status() const { return snapshot()->status; }

std::shared_ptr<const std::string> Manager::StatusJson() const {
  const std::shared_ptr<const Published> p = snapshot();
  // call_once encodes each snapshot once; readers that arrive during encoding wait for it, and
  // later readers share p->json.
  std::call_once(p->encoded, [&] {
    std::string json = base::toJson(p->status);
    json += '\n';
    p->json = std::make_shared<const std::string>(std::move(json));
  });
  return p->json;
}

void Manager::addWarningLocked(std::string text) {
  // warnings_ stays without a value until a cycle has a warning.
  if (!warnings_) warnings_.emplace();
  warnings_->push_back(std::move(text));
}

void Manager::Reload() { wake_.notify(); }

const std::vector<Plan>& Manager::plansLocked() const {
  static const std::vector<Plan> none;
  // Returns a reference to a static empty list while plans_ has no value, so callers always get a
  // list.
  return plans_ ? *plans_ : none;
}

}  // namespace drovik::sup
