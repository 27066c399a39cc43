// The engine's locks, annotated for clang's thread-safety analysis: a field
// says which lock guards it, a function which locks it needs or takes, and a
// lock which locks are taken before it. Under g++ the annotations are only
// documentation.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#if defined(__clang__)
#define CORVID_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVID_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVID_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVID_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVID_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVID_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) CORVID_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRE(...) CORVID_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVID_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORVID_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVID_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES(...) CORVID_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVID_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVID_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORVID_THREAD_ANNOTATION(assert_capability(x))
// For a lock taken in one call and let go in another (the writer lock of a
// transaction), which the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS CORVID_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace corvid {

// Asked now and then by a thread that waits for a lock, whether to give the
// wait up: a front end answers yes once a signal's handler has raised
// (Ctrl-C). Only a call's first wait asks, so that a call given up has
// changed nothing; the waits after it are for holders that wait on nothing
// more, and end on their own.
class WaitCheck {
 public:
  virtual bool give_up() = 0;

 protected:
  ~WaitCheck() = default;
};

// The check of the call this thread runs, if any; cleared by the first lock
// the call takes. Initial-exec: every lock reads it, and this way that is
// one load, not a call into the dynamic linker.
inline thread_local WaitCheck* wait_check __attribute__((tls_model("initial-exec"))) = nullptr;

// Thrown out of a lock wait given up; the front end has the reason.
struct WaitGivenUp {};

// When a timed wait for a lock gives up next: 20 ms from now, on the
// clock the pthread timed locks take.
inline timespec poll_deadline() {
  constexpr long kPollNanos = 20'000'000;
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_nsec += kPollNanos;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

// Takes a lock through try_once() and, while that fails, through
// timed(deadline), asking wait_check between tries. The locks are plain
// pthread ones: their timed waits exist back to old C libraries, and
// ThreadSanitizer sees them.
template <class TryOnce, class Timed>
void lock_checked(TryOnce&& try_once, Timed&& timed) {
  if (try_once()) {
    if (wait_check != nullptr) wait_check = nullptr;
    return;
  }
  WaitCheck* check = std::exchange(wait_check, nullptr);
  for (;;) {
    const timespec deadline = poll_deadline();
    const int rc = timed(&deadline);
    if (rc == 0) return;
    if (rc != ETIMEDOUT && rc != EINTR && rc != EAGAIN) std::abort();  // a broken lock
    if (check != nullptr && check->give_up()) throw WaitGivenUp();
  }
}

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  ~Mutex() { ::pthread_mutex_destroy(&mu_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    lock_checked([&] { return ::pthread_mutex_trylock(&mu_) == 0; },
                 [&](const timespec* t) { return ::pthread_mutex_timedlock(&mu_, t); });
  }
  void unlock() RELEASE() { ::pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
};

// A reader-writer lock: many holders in shared mode, or one in exclusive mode.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  ~SharedMutex() { ::pthread_rwlock_destroy(&mu_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() {
    lock_checked([&] { return ::pthread_rwlock_trywrlock(&mu_) == 0; },
                 [&](const timespec* t) { return ::pthread_rwlock_timedwrlock(&mu_, t); });
  }
  void unlock() RELEASE() { ::pthread_rwlock_unlock(&mu_); }
  void lock_shared() ACQUIRE_SHARED() {
    lock_checked([&] { return ::pthread_rwlock_tryrdlock(&mu_) == 0; },
                 [&](const timespec* t) { return ::pthread_rwlock_timedrdlock(&mu_, t); });
  }
  void unlock_shared() RELEASE_SHARED() { ::pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Holds `mu` exclusively for the guard's lifetime, on every way out.
template <class M>
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ExclusiveLock() RELEASE() { mu_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  M& mu_;
};

// Holds `mu` in shared mode for the guard's lifetime.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace corvid
