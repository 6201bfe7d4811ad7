// Lock rules the compiler checks. Under clang with -Wthread-safety a field
// read or written without the mutex that guards it, or a function called
// without the lock it requires, is a warning (an error in the checking
// build); under other compilers the annotations expand to nothing.
//
// std::mutex carries no annotations, so classes that hold state under a
// lock use Mutex and MutexLock below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TILLPORT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TILLPORT_THREAD_ANNOTATION(x)
#endif

#define TILLPORT_CAPABILITY(x) TILLPORT_THREAD_ANNOTATION(capability(x))
#define TILLPORT_SCOPED_CAPABILITY TILLPORT_THREAD_ANNOTATION(scoped_lockable)
#define TILLPORT_GUARDED_BY(x) TILLPORT_THREAD_ANNOTATION(guarded_by(x))
#define TILLPORT_PT_GUARDED_BY(x) TILLPORT_THREAD_ANNOTATION(pt_guarded_by(x))
#define TILLPORT_REQUIRES(...) TILLPORT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TILLPORT_EXCLUDES(...) TILLPORT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TILLPORT_ACQUIRE(...) TILLPORT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TILLPORT_RELEASE(...) TILLPORT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TILLPORT_TRY_ACQUIRE(...) TILLPORT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TILLPORT_NO_THREAD_SAFETY_ANALYSIS TILLPORT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tillport {

// A plain (not re-entrant) mutex that the analysis knows.
class TILLPORT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TILLPORT_ACQUIRE() { mutex_.lock(); }
  void unlock() TILLPORT_RELEASE() { mutex_.unlock(); }
  bool try_lock() TILLPORT_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. The waits release the mutex while they
// sleep and hold it again when they return; write them as loops that test
// the guarded condition, so the analysis sees each read under the lock:
//   while (queue_.empty()) lock.wait(ready_);
class TILLPORT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TILLPORT_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Takes over a mutex the caller holds already (after a try_lock that
  // succeeded) and releases it at the end of the scope.
  MutexLock(Mutex& mutex, std::adopt_lock_t) TILLPORT_REQUIRES(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() TILLPORT_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go for a stretch of the scope (a call that must not run
  // under it) and takes it back; the analysis follows both.
  void unlock() TILLPORT_RELEASE() { lock_.unlock(); }
  void lock() TILLPORT_ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& condition) { condition.wait(lock_); }

  // False when the deadline passed.
  template <typename Clock, typename Duration>
  bool wait_until(std::condition_variable& condition,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tillport
