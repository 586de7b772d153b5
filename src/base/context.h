#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace drovik::base {

// Cancellation and deadlines for blocking work. A Context ends when it is cancelled, when its
// deadline passes, or when its parent ends; it never un-ends. Copies share one state. All members
// are thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;  // idempotent; callable from any thread

  // A context that never ends.
  static Context background();
  // A child that also ends when the returned function is called.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier) or when cancelled.
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

  bool done() const;
  // Why the context ended: "context canceled" (kCancelled) or "context deadline exceeded"
  // (kDeadlineExceeded); an empty error while it has not ended.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or `timeout` passes. Returns true when the context has ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has), on the
  // thread that ends it. Destroying the returned subscription unregisters `fn` and, once the
  // destructor returns, `fn` is not running and will not run. `fn` must not block or touch this
  // context's subscriptions. A deadline that passes is noticed by done(), err() and the waits;
  // it triggers `fn` from the first of them.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Context;
    struct Link;
    std::shared_ptr<Link> link_;
  };
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace drovik::base
