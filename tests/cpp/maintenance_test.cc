/*
 * Checks that Maintenance runs its callback with the bits asked for, on one background thread
 * started at the first request and not before. The tests also cover stop: waiting out the pass
 * under way, a stop given up through the global wait_check hook, and a pass seeing that a stop was
 * asked.
 */
#include "store/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store/mutex.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, or gives up after a long while.
template <class F>
bool eventually(F&& done) {
  // Polls once a millisecond for up to 10000 tries, about ten seconds; the final call reports the
  // state even when the loop ran out of tries.
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(Maintenance, RunsWhatIsAskedOnOneThreadStartedAtTheFirstAsk) {
  std::atomic<unsigned> seen{0};
  std::atomic<int> passes{0};
  std::thread::id first_thread, thread;
  Maintenance m([&](unsigned work) {
    // The bits are or-ed across passes, so both requests show up in the check below.
    seen |= work;
    thread = std::this_thread::get_id();
    ++passes;
  });
  EXPECT_EQ(m.running(), kAutoNone);
  ASSERT_TRUE(m.request(kAutoPersist));
  ASSERT_TRUE(eventually([&] { return passes == 1; }));
  first_thread = thread;
  // The first pass has already ended before this ask, so it must run as a second pass on the same
  // thread.
  ASSERT_TRUE(m.request(kAutoVacuum));
  ASSERT_TRUE(eventually([&] { return passes == 2; }));
  EXPECT_EQ(seen, unsigned{kAutoPersist | kAutoVacuum});
  EXPECT_EQ(thread, first_thread);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(Maintenance, StopWaitsForThePassUnderWay) {
  std::atomic<bool> in_pass{false}, finished{false};
  Maintenance m([&](unsigned) {
    in_pass = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(m.request(kAutoVacuum));
  ASSERT_TRUE(eventually([&] { return in_pass.load(); }));
  // While the pass sleeps, running() reports the bits of the pass under way.
  EXPECT_EQ(m.running(), unsigned{kAutoVacuum});
  m.stop(true);
  EXPECT_TRUE(finished);
  EXPECT_EQ(m.running(), kAutoNone);
  // Asked again after the stop, it starts a new thread.
  finished = false;
  ASSERT_TRUE(m.request(kAutoPersist));
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(Maintenance, AStopGivenUpLeavesThePassRunning) {
  struct GiveUp final : WaitCheck {
    bool give_up() override { return true; }
  } give_up;
  std::atomic<bool> in_pass{false}, release{false}, finished{false};
  Maintenance m([&](unsigned) {
    in_pass = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  ASSERT_TRUE(m.request(kAutoVacuum));
  ASSERT_TRUE(eventually([&] { return in_pass.load(); }));
  // A check that always gives up makes stop throw WaitGivenUp; it is cleared right after so later
  // waits are not given up.
  wait_check = &give_up;
  EXPECT_THROW(m.stop(true), WaitGivenUp);
  wait_check = nullptr;
  // A stop given up does not leave the stopping flag set, so the thread keeps taking requests.
  EXPECT_FALSE(m.stopping());
  EXPECT_FALSE(finished);
  release = true;
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  // Still running: it takes the next ask.
  finished = false;
  ASSERT_TRUE(m.request(kAutoPersist));
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(Maintenance, APassSeesTheStopAsked) {
  std::atomic<bool> saw_stop{false}, in_pass{false};
  Maintenance* self = nullptr;
  Maintenance m([&](unsigned) {
    in_pass = true;
    eventually([&] { return self->stopping(); });
    saw_stop = self->stopping();
  });
  // Set before the request, since the pass reads this pointer.
  self = &m;
  ASSERT_TRUE(m.request(kAutoVacuum));
  ASSERT_TRUE(eventually([&] { return in_pass.load(); }));
  m.stop(false);
  EXPECT_TRUE(saw_stop);
}

TEST(Maintenance, NeverAskedStartsNothing) {
  bool ran = false;
  Maintenance m([&](unsigned) { ran = true; });
  // With no request made, stop has no thread to join and the callback never runs.
  m.stop(true);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvid
