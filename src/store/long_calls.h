// Counts the calls that hold a store for long (persist, vacuum, a batch, a
// scan, the emptying of the log after a vacuum) from before each waits for
// the store until it returns. Only a front end's lock policy reads it: while
// one runs or waits, the front end waits for the store without blocking its
// other threads; otherwise it waits the short while holding what it holds.
#pragma once

#include <atomic>
#include <utility>

namespace corvid {

class LongCalls {
 public:
  bool running() const { return n_.load(std::memory_order_acquire) > 0; }

 private:
  friend class LongCall;
  std::atomic<int> n_{0};  // calls inside, counted by LongCall
};

// Counts one long call for its lifetime; moved from, it counts nothing.
class LongCall {
 public:
  explicit LongCall(LongCalls* calls) : calls_(calls) { calls_->n_.fetch_add(1); }
  LongCall(LongCall&& other) noexcept : calls_(std::exchange(other.calls_, nullptr)) {}
  LongCall& operator=(LongCall&&) = delete;
  ~LongCall() {
    if (calls_ != nullptr) calls_->n_.fetch_sub(1);
  }
  bool counting() const { return calls_ != nullptr; }

 private:
  LongCalls* calls_;
};

}  // namespace corvid
