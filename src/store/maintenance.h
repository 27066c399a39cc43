// The background worker of a package writer: at most one thread per store,
// started by the first write that finds a pass due (not per call), running
// the automatic vacuums and persists (db_auto.cc) one after another until
// the store is closed or released. The write that asks only sets a bit and,
// the first time, starts the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvid {

// What a pass does; a request may carry both.
enum AutoWork : unsigned { kAutoNone = 0, kAutoPersist = 1, kAutoVacuum = 2 };

class Maintenance {
 public:
  // `run(work)` does the passes of `work` on the thread; it catches
  // everything it throws itself.
  explicit Maintenance(std::function<void(unsigned)> run) : run_(std::move(run)) {}
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;
  ~Maintenance() { stop(false); }

  // Asks for `work`, starting the thread when none runs. False when no
  // thread can be had (the process is at its limit): the work is skipped.
  bool request(unsigned work);

  // Ends the thread once its pass is done; a pass still waiting for its
  // first lock gives up (stopping()). When `interruptible`, the wait asks
  // the calling thread's wait_check and, should it give up, throws
  // WaitGivenUp with the thread left running. In a forked child, whose
  // process never had the thread, leaves its object alone.
  void stop(bool interruptible);

  // Whether a stop is asked: the pass's lock waits give up on it.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // The work asked and not yet done (running now, or waiting to), or
  // kAutoNone.
  unsigned running() const { return running_.load(std::memory_order_acquire); }

 private:
  // What the thread and its askers share. On the heap, made with the
  // thread: a forked child leaves it alone, as the parent's thread may have
  // been waiting on it (destroying a condition variable waits for them).
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    unsigned pending = 0;  // guarded by mu: work asked, not yet begun
    bool stop = false;     // guarded by mu
    bool exited = false;   // guarded by mu: the thread left its loop
  };
  void loop(Shared* s);

  const std::function<void(unsigned)> run_;
  std::unique_ptr<Shared> shared_;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> running_{kAutoNone};
  // Touched only by the threads that call request() and stop(), which the
  // store's own locks serialise (a write's locks, close, the release).
  std::unique_ptr<std::thread> thread_;
  uint64_t generation_ = 0;  // the fork generation thread_ was started in
};

}  // namespace corvid
