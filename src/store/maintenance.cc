#include "store/maintenance.h"

#include <signal.h>

#include <chrono>
#include <new>
#include <system_error>

#include "store/dir_lock.h"
#include "store/mutex.h"

namespace corvid {

bool Maintenance::request(unsigned work) {
  if (thread_ != nullptr && generation_ != fork_generation()) return false;
  if (thread_ != nullptr) {
    std::unique_lock lock(shared_->mu);
    shared_->pending |= work;
    if (!shared_->exited) {
      running_.fetch_or(work, std::memory_order_acq_rel);
      shared_->cv.notify_one();
      return true;
    }
    // It left its loop at a stop that was then withdrawn: a new one starts.
    lock.unlock();
    thread_->join();
    thread_.reset();
  }
  try {
    if (shared_ == nullptr) shared_ = std::make_unique<Shared>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  shared_->pending = work;
  shared_->stop = shared_->exited = false;
  stopping_.store(false, std::memory_order_release);
  // Signals stay with the interpreter's threads: this one never sees Ctrl-C
  // and its system calls are not interrupted by handlers.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::make_unique<std::thread>([this, s = shared_.get()] { loop(s); });
    generation_ = fork_generation();
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (thread_ == nullptr) return false;
  running_.fetch_or(work, std::memory_order_acq_rel);
  return true;
}

void Maintenance::loop(Shared* s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || s->pending != 0; });
    if (s->stop) break;
    const unsigned work = std::exchange(s->pending, 0u);
    running_.store(work, std::memory_order_release);
    lock.unlock();
    run_(work);
    lock.lock();
    // What was asked meanwhile shows as under way until it has run too.
    running_.store(s->pending, std::memory_order_release);
  }
  s->exited = true;
  s->cv.notify_all();
}

void Maintenance::stop(bool interruptible) {
  if (thread_ == nullptr) return;
  if (generation_ != fork_generation()) {
    // Never joined, never destroyed: the thread is not in this process.
    (void)thread_.release();
    (void)shared_.release();
    return;
  }
  {
    std::unique_lock lock(shared_->mu);
    shared_->stop = true;
    stopping_.store(true, std::memory_order_release);
    shared_->cv.notify_all();
    while (!shared_->exited) {
      shared_->cv.wait_for(lock, std::chrono::milliseconds(20));
      if (shared_->exited || !interruptible || wait_check == nullptr) continue;
      lock.unlock();
      const bool give_up = wait_check->give_up();
      lock.lock();
      if (give_up && !shared_->exited) {
        shared_->stop = false;
        stopping_.store(false, std::memory_order_release);
        throw WaitGivenUp();
      }
    }
    shared_->pending = 0;
    running_.store(kAutoNone, std::memory_order_release);
  }
  thread_->join();
  thread_.reset();
  stopping_.store(false, std::memory_order_release);
}

}  // namespace corvid
