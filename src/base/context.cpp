#include "base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace drovik::base {

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error reason;
  std::optional<Clock::time_point> deadline;
  std::list<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive while a child exists
  std::list<std::function<void()>> callbacks;
  // Held while callbacks run, so that unsubscribing waits for a running callback.
  std::mutex callbackMu;

  // Ends this context and its descendants; returns false if it had already ended.
  void end(const Error& why) {
    std::list<std::function<void()>> toRun;
    std::list<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      reason = why;
      toRun.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    {
      std::lock_guard lock(callbackMu);
      for (auto& fn : toRun) fn();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(why);
    }
  }

  // Ends the context when its deadline has passed. Returns whether it has ended.
  bool check() {
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard lock(mu);
      if (ended) return true;
      dl = deadline;
    }
    if (dl && Clock::now() >= *dl) {
      end(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
      return true;
    }
    return false;
  }
};

struct Context::Subscription::Link {
  std::weak_ptr<State> state;
  std::list<std::function<void()>>::iterator it;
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
  auto state = link_->state.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    if (!state->ended) {
      state->callbacks.erase(link_->it);
      return;
    }
  }
  // The callback has been taken for running: wait until it has finished.
  std::lock_guard lock(state->callbackMu);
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
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  if (parentDeadline && (!child->deadline || *parentDeadline < *child->deadline)) {
    child->deadline = parentDeadline;
  }
  bool parentEnded = false;
  Error why;
  {
    std::lock_guard lock(parent.state_->mu);
    if (parent.state_->ended) {
      parentEnded = true;
      why = parent.state_->reason;
    } else {
      parent.state_->children.push_back(child);
      // Forget children that are gone, so a long-lived parent does not grow without bound.
      parent.state_->children.remove_if([](const std::weak_ptr<State>& w) { return w.expired(); });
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
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (state_->check()) return true;
    std::unique_lock lock(state_->mu);
    auto wakeAt = until;
    if (state_->deadline && *state_->deadline < wakeAt) wakeAt = *state_->deadline;
    state_->cv.wait_until(lock, wakeAt, [&] { return state_->ended; });
    if (state_->ended) return true;
    lock.unlock();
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
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      state_->callbacks.push_back(std::move(fn));
      sub.link_ = std::make_shared<Subscription::Link>(
          Subscription::Link{state_, std::prev(state_->callbacks.end())});
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace drovik::base
