// Locks that clang's thread-safety analysis (-Wthread-safety) can follow: the
// members a lock guards say so (HAM_GUARDED_BY), and the functions that must
// be called with it held or not held say that too (HAM_REQUIRES,
// HAM_EXCLUDES). Other compilers see plain mutexes.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define HAM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HAM_THREAD_ANNOTATION(x)
#endif

#if defined(__SANITIZE_THREAD__)
#define HAM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HAM_THREAD_SANITIZER 1
#endif
#endif
#ifndef HAM_THREAD_SANITIZER
#define HAM_THREAD_SANITIZER 0
#endif

#define HAM_CAPABILITY(x) HAM_THREAD_ANNOTATION(capability(x))
#define HAM_SCOPED_CAPABILITY HAM_THREAD_ANNOTATION(scoped_lockable)
#define HAM_GUARDED_BY(x) HAM_THREAD_ANNOTATION(guarded_by(x))
#define HAM_PT_GUARDED_BY(x) HAM_THREAD_ANNOTATION(pt_guarded_by(x))
#define HAM_REQUIRES(...) HAM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define HAM_REQUIRES_SHARED(...) HAM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define HAM_ACQUIRE(...) HAM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HAM_ACQUIRE_SHARED(...) HAM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define HAM_RELEASE(...) HAM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HAM_RELEASE_SHARED(...) HAM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define HAM_RELEASE_GENERIC(...) HAM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define HAM_TRY_ACQUIRE(...) HAM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define HAM_EXCLUDES(...) HAM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define HAM_ASSERT_CAPABILITY(x) HAM_THREAD_ANNOTATION(assert_capability(x))
#define HAM_NO_THREAD_SAFETY_ANALYSIS HAM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// A mutex the analysis knows, which a caller with a deadline can wait for
// no longer than that. It is BasicLockable, so a std::condition_variable_any
// waits on it directly.
class HAM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() HAM_ACQUIRE() { mu_.lock(); }
  void unlock() HAM_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() HAM_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Takes the lock if it comes free by `deadline` (on the steady clock);
  // false when it does not.
  [[nodiscard]] bool tryLockUntil(std::chrono::steady_clock::time_point deadline) HAM_TRY_ACQUIRE(true) {
#if HAM_THREAD_SANITIZER
    // ThreadSanitizer does not see the C library's wait on the steady clock,
    // only the one on the wall clock: in that build alone the wait goes in
    // short slices of that, which a step of the wall clock can stretch.
    constexpr std::chrono::steady_clock::duration kSlice = std::chrono::milliseconds(50);
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return mu_.try_lock();
      if (mu_.try_lock_until(std::chrono::system_clock::now() + std::min(left, kSlice))) return true;
    }
#else
    return mu_.try_lock_until(deadline);
#endif
  }
  // Tells the analysis what the code around it ensures: the lock is held
  // here (inside a condition variable's predicate, say).
  void assertHeld() const HAM_ASSERT_CAPABILITY(this) {}

 private:
  std::timed_mutex mu_;
};

// A std::shared_mutex the analysis knows: one writer or many readers.
class HAM_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() HAM_ACQUIRE() { mu_.lock(); }
  void unlock() HAM_RELEASE() { mu_.unlock(); }
  void lock_shared() HAM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() HAM_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope: taken on construction, or adopted when the
// caller took it already (a try_lock() that succeeded).
class HAM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) HAM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(Mutex& mu, std::adopt_lock_t) HAM_REQUIRES(mu) : mu_(mu) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() HAM_RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

// Holds a SharedMutex for its scope, for writing.
class HAM_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) HAM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() HAM_RELEASE() { mu_.unlock(); }

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for its scope, for reading.
class HAM_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) HAM_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() HAM_RELEASE() { mu_.unlock_shared(); }

 private:
  SharedMutex& mu_;
};

}  // namespace base
