#include "base/context.h"

#include <list>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace drovik::base {
namespace {

// One onDone callback. Its `state` and `runner` are guarded by the owning context's mutex.
struct Callback {
  enum Stage { kPending, kRunning, kDone, kRemoved };
  std::function<void()> fn;
  Stage stage = kPending;
  std::thread::id runner;  // the thread running it, while kRunning
};

}  // namespace

struct Context::State : std::enable_shared_from_this<State> {
  Mutex mu;
  CondVar cv;  // signalled when the context ends and whenever a callback has finished
  bool ended GUARDED_BY(mu) = false;
  Error reason GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  std::list<std::weak_ptr<State>> children GUARDED_BY(mu);
  std::list<std::shared_ptr<Callback>> callbacks GUARDED_BY(mu);
  std::shared_ptr<State> parent;  // set before the state is shared; keeps the chain alive

  // Ends this context and its descendants; does nothing if it has already ended. Each callback
  // is marked running under the mutex before it runs, so that unsubscribing can wait for it.
  void end(const Error& why) EXCLUDES(mu) {
    std::list<std::shared_ptr<Callback>> toRun;
    std::list<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      if (ended) return;
      ended = true;
      reason = why;
      toRun.swap(callbacks);
      kids.swap(children);
    }
    cv.notifyAll();
    for (const auto& cb : toRun) {
      {
        MutexLock lock(mu);
        if (cb->stage != Callback::kPending) continue;  // unsubscribed meanwhile
        cb->stage = Callback::kRunning;
        cb->runner = std::this_thread::get_id();
      }
      cb->fn();
      {
        MutexLock lock(mu);
        cb->stage = Callback::kDone;
      }
      cv.notifyAll();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(why);
    }
  }

  // Ends the context when its deadline has passed. Returns whether it has ended.
  bool check() EXCLUDES(mu) {
    std::optional<Clock::time_point> dl;
    {
      MutexLock lock(mu);
      if (ended) return true;
      dl = deadline;
    }
    if (dl && Clock::now() >= *dl) {
      end(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
      return true;
    }
    return false;
  }

  // Unregisters `cb`; once this returns, it is not running (unless on this very thread, inside
  // the callback itself) and never will.
  void unsubscribe(const std::shared_ptr<Callback>& cb,
                   std::list<std::shared_ptr<Callback>>::iterator it) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (cb->stage == Callback::kPending) {
      // Still in `callbacks` unless end() has taken the list; then end() skips it.
      if (!ended) callbacks.erase(it);
      cb->stage = Callback::kRemoved;
      return;
    }
    if (cb->runner == std::this_thread::get_id()) return;
    while (cb->stage == Callback::kRunning) cv.wait(lock);
  }
};

struct Context::Subscription::Link {
  std::weak_ptr<State> state;
  std::shared_ptr<Callback> cb;
  std::list<std::shared_ptr<Callback>>::iterator it;
};

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription dropped(std::move(*this));
    link_ = std::move(other.link_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!link_) return;
  if (auto state = link_->state.lock()) state->unsubscribe(link_->cb, link_->it);
}

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFunc> Context::withCancel(const Context& parent) {
  return withDeadline(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::withDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  child->parent = parent.state_;
  const auto parentDeadline = parent.deadline();
  {
    MutexLock lock(child->mu);
    if (deadline != Clock::time_point::max()) child->deadline = deadline;
    if (parentDeadline && (!child->deadline || *parentDeadline < *child->deadline)) {
      child->deadline = parentDeadline;
    }
  }
  bool parentEnded = false;
  Error why;
  {
    State& p = *parent.state_;
    MutexLock lock(p.mu);
    if (p.ended) {
      parentEnded = true;
      why = p.reason;
    } else {
      p.children.push_back(child);
      // Forget children that are gone, so a long-lived parent does not grow without bound.
      p.children.remove_if([](const std::weak_ptr<State>& w) { return w.expired(); });
    }
  }
  if (parentEnded) child->end(why);
  std::weak_ptr<State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->end(Error("context canceled", ErrorKind::kCancelled));
  };
  return {Context(child), cancel};
}

std::pair<Context, Context::CancelFunc> Context::withTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const { return state_->check(); }

Error Context::err() const {
  state_->check();
  MutexLock lock(state_->mu);
  return state_->reason;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (state_->check()) return true;
    {
      MutexLock lock(state_->mu);
      auto wakeAt = until;
      if (state_->deadline && *state_->deadline < wakeAt) wakeAt = *state_->deadline;
      while (!state_->ended && state_->cv.waitUntil(lock, wakeAt)) {
      }
      if (state_->ended) return true;
    }
    if (Clock::now() >= until) return state_->check();
  }
}

void Context::wait() const {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

Context::Subscription Context::onDone(std::function<void()> fn) const {
  Subscription sub;
  state_->check();
  {
    MutexLock lock(state_->mu);
    if (!state_->ended) {
      auto cb = std::make_shared<Callback>();
      cb->fn = std::move(fn);
      state_->callbacks.push_back(cb);
      sub.link_ = std::make_shared<Subscription::Link>(
          Subscription::Link{state_, cb, std::prev(state_->callbacks.end())});
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace drovik::base
