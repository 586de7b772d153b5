// Worker processes started behind a gate: the process is created suspended inside a job object
// that kills it when the job's last handle closes. The daemon learns the process id and start
// time at once and journals them; opening the gate resumes the main thread and lifts the job's
// limit. A daemon that dies before that takes the job handle with it, and the child with it.
#include "base/format.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/child_impl.h"
#include "platform/windows/spawn.h"

namespace drovik::platform {
namespace {

base::Error setKillOnClose(HANDLE job, bool on) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = on ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return win::lastError("SetInformationJobObject");
  }
  return {};
}

}  // namespace

GatedChild::Impl::~Impl() {
  if (!opened && process) {
    ::TerminateProcess(win::handleOf(process), 1);
    job.reset();
    ::WaitForSingleObject(win::handleOf(process), 5000);
  }
}

GatedChild::GatedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GatedChild::GatedChild(GatedChild&&) noexcept = default;
GatedChild& GatedChild::operator=(GatedChild&&) noexcept = default;
GatedChild::~GatedChild() = default;

int64_t GatedChild::pid() const { return impl_ ? static_cast<int64_t>(impl_->pid) : -1; }

const UniqueFd& GatedChild::output() const { return impl_->out; }

void GatedChild::dropOutput() { impl_->out.reset(); }

base::Result<GatedChild> GatedChild::start(const SpawnSpec& spec) {
  base::Result<std::string> path = win::findProgram(spec.exec, spec.dir);
  if (!path) return path.error();
  base::Result<win::OutputPipe> pipe = win::makeOutputPipe();
  if (!pipe) return pipe.error();

  auto impl = std::make_unique<Impl>();
  impl->job = win::ownHandle(::CreateJobObjectW(nullptr, nullptr));
  if (!impl->job) return win::lastError("CreateJobObject");
  if (base::Error err = setKillOnClose(win::handleOf(impl->job), true)) return err;

  win::SpawnRequest r;
  r.exec = spec.exec;
  r.path = *path;
  r.args = spec.args;
  r.env = &spec.env;
  r.dir = spec.dir;
  r.output = win::handleOf(pipe->write);
  r.hideWindow = true;
  // Its own process group, so that a Ctrl+C in the daemon's console does not reach it; out of
  // any job the daemon runs in, so that it outlives the daemon.
  r.flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  r.breakaway = true;
  base::Result<win::Spawned> s = win::createProcess(r);
  if (!s) return s.error();
  impl->pid = s->pid;
  impl->process = std::move(s->process);
  impl->thread = std::move(s->thread);
  impl->out = std::move(pipe->read);
  // The child's copy of the writing end is its own now; the end of the output is seen once it
  // and its descendants have closed theirs.
  pipe->write.reset();
  if (!::AssignProcessToJobObject(win::handleOf(impl->job), win::handleOf(impl->process))) {
    return win::lastError("AssignProcessToJobObject");  // ~Impl ends the suspended child
  }
  return GatedChild(std::move(impl));
}

base::Error GatedChild::open() {
  Impl& c = *impl_;
  if (c.opened) return {};
  // Resumed first, then let out of the kill-on-close job: a daemon that dies in between takes the
  // child with it (its journal then names a process that has ended), where the other order could
  // leave a child suspended for good.
  if (::ResumeThread(win::handleOf(c.thread)) == static_cast<DWORD>(-1)) {
    return win::lastError("ResumeThread");  // ~Impl ends the child, which never ran
  }
  if (base::Error err = setKillOnClose(win::handleOf(c.job), false)) {
    return err;  // ~Impl ends the child: it must not run tied to this daemon's life
  }
  c.opened = true;
  c.thread.reset();
  c.job.reset();
  return {};
}

}  // namespace drovik::platform
