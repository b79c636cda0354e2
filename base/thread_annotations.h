// Which mutex guards which member, said so that the compiler checks it. Clang's -Wthread-safety
// reads these annotations; other compilers see nothing. libstdc++'s std::mutex carries none, so
// annotated code uses Mutex and MutexLock below: the same std::mutex, with its capability spelled
// out. Mutex is not copyable or movable; a MutexLock belongs to the thread that made it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUORVIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVIN_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex") the analysis follows.
#define CAPABILITY(x) QUORVIN_THREAD_ANNOTATION(capability(x))
// On an RAII type whose constructor acquires and destructor releases.
#define SCOPED_CAPABILITY QUORVIN_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with the mutex held.
#define GUARDED_BY(x) QUORVIN_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is used only with the mutex held.
#define PT_GUARDED_BY(x) QUORVIN_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex member: the lock order relative to others.
#define ACQUIRED_BEFORE(...) QUORVIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller must hold the mutex (exclusively or shared).
#define REQUIRES(...) QUORVIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes (and keeps) or releases the mutex.
#define ACQUIRE(...) QUORVIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the mutex (the function takes it).
#define EXCLUDES(...) QUORVIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the mutex is held.
#define ASSERT_CAPABILITY(x) QUORVIN_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the given mutex.
#define RETURN_CAPABILITY(x) QUORVIN_THREAD_ANNOTATION(lock_returned(x))
// On a function the analysis cannot follow (a lock handed to a condition variable's wait).
#define NO_THREAD_SAFETY_ANALYSIS QUORVIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quorvin::base {

// A std::mutex the analysis knows as a capability. Also a Lockable, so condition_variable_any
// can wait on it directly.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be released and taken again in
// between (Unlock/Lock), and a condition_variable_any may wait on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  // Lockable, for condition_variable_any (which releases and retakes the lock while it waits).
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace quorvin::base
