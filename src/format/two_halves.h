// One job cut in two halves that touch disjoint memory, and how they run.
// The format layer starts no thread: run_in_turn runs the halves one after
// the other, and the engine passes a runner that puts the second on a
// thread of its own (store/two_threads.h).
#pragma once

namespace corvid {

struct Half {
  void (*run)(void* context);
  void* context;

  // `f` must outlive the run.
  template <class F>
  static Half of(F& f) {
    return {[](void* c) { (*static_cast<F*>(c))(); }, &f};
  }
  void operator()() const { run(context); }
};

// Runs both halves and returns once both are done.
using RunHalves = void (*)(Half first, Half second);

inline void run_in_turn(Half first, Half second) {
  first();
  second();
}

}  // namespace corvid
