/*
 * Runs the second half on a new thread beside the first, or both in turn if no thread can start.
 */
#include "store/two_threads.h"

#include <system_error>
#include <thread>

namespace corvid {

void run_on_two_threads(Half first, Half second) {
  std::thread other;
  try {
    other = std::thread(second.run, second.context);
  } catch (const std::system_error&) {
    return run_in_turn(first, second);
  }
  first();
  other.join();
}

}  // namespace corvid
