#pragma once

// A mutex that clang's thread-safety analysis understands (-Wthread-safety), and the annotations
// that name what it guards. Under other compilers the annotations vanish and the types are plain
// std::mutex wrappers.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DROVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DROVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DROVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DROVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DROVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DROVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DROVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DROVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DROVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DROVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DROVIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DROVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace drovik::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. Condition variables wait on it (CondVar below), which releases and
// retakes the mutex inside the wait.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition variables and for dropping the lock early.
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex. Waits take the MutexLock that holds the mutex; callers test
// their condition in a loop around wait(), where the analysis sees the mutex held.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock); }
  // Returns false when `until` passed.
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> until) {
    return cv_.wait_until(lock, until) == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace drovik::base
