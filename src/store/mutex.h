// The engine's locks, annotated for clang's thread-safety analysis: a field
// says which lock guards it, a function which locks it needs or takes, and a
// lock which locks are taken before it. Under g++ the annotations are only
// documentation.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>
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
// the call takes.
inline thread_local WaitCheck* wait_check = nullptr;

// Thrown out of a lock wait given up; the front end has the reason.
struct WaitGivenUp {};

// Takes a lock through try_for(timeout), asking wait_check between tries.
template <class TryFor>
void lock_checked(TryFor&& try_for) {
  constexpr std::chrono::milliseconds kPoll(20);
  WaitCheck* check = std::exchange(wait_check, nullptr);
  while (!try_for(kPoll)) {
    if (check != nullptr && check->give_up()) throw WaitGivenUp();
  }
}

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    if (!mu_.try_lock()) lock_checked([&](auto t) { return mu_.try_lock_for(t); });
    wait_check = nullptr;
  }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::timed_mutex mu_;
};

// A reader-writer lock: many holders in shared mode, or one in exclusive mode.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() {
    if (!mu_.try_lock()) lock_checked([&](auto t) { return mu_.try_lock_for(t); });
    wait_check = nullptr;
  }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() {
    if (!mu_.try_lock_shared()) lock_checked([&](auto t) { return mu_.try_lock_shared_for(t); });
    wait_check = nullptr;
  }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_timed_mutex mu_;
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
