#include "store/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVID_THREAD_SANITIZER 1
#endif
#endif

namespace corvid {

namespace {

struct Guard {
  sigjmp_buf resume;
};

// The guard of the store this thread is making, if any. Initial-exec: the
// handler reads it with a plain load, never through the dynamic linker.
thread_local Guard* active_guard __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction previous_action;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  if (Guard* guard = active_guard) {
    active_guard = nullptr;
    // SA_NODEFER left SIGBUS unblocked, so no mask needs restoring.
    siglongjmp(guard->resume, 1);
  }
  // Not ours: what would have happened without this handler.
  const bool fault = info->si_code > 0;
  if (previous_action.sa_flags & SA_SIGINFO) {
    previous_action.sa_sigaction(sig, info, context);
  } else if (previous_action.sa_handler != SIG_IGN && previous_action.sa_handler != SIG_DFL) {
    previous_action.sa_handler(sig);
  } else if (previous_action.sa_handler == SIG_DFL || fault) {
    // The default (which the kernel also forces on a fault it finds
    // ignored): a fault runs its instruction again on return and ends the
    // process there; a signal that was sent is sent again.
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    ::sigaction(sig, &default_action, nullptr);
    if (!fault) ::raise(sig);
  }
}

// Installs the handler once in the process's life; false if it cannot.
bool handler_installed() {
  static const bool installed = [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previous_action) == 0;
  }();
  return installed;
}

// Runs `store` with the guard up; false when it faulted. `store` must own
// nothing that needs destroying: a fault leaves it by a jump.
template <class F>
bool guarded(F&& store) {
  if (!handler_installed()) {
    store();
    return true;
  }
  Guard guard;
  if (sigsetjmp(guard.resume, 0) != 0) return false;
  // The fences keep the compiler from moving the stores, or dropping the
  // first as overwritten: only the handler reads them.
  active_guard = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  store();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active_guard = nullptr;
  return true;
}

}  // namespace

bool copy_to_mapping(void* dst, const void* src, size_t n) {
  return guarded([&] { std::memcpy(dst, src, n); });
}

bool copy_from_mapping(void* dst, const void* src, size_t n) {
#if defined(CORVID_THREAD_SANITIZER) || defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps SIGBUS for itself, so the guard cannot catch a
  // page another process cut off (a log emptied by a persist): the callers
  // read from the file instead.
  (void)dst, (void)src, (void)n;
  return false;
#else
  return guarded([&] { std::memcpy(dst, src, n); });
#endif
}

bool ready_for_writing(void* dst, size_t n) {
  if (n == 0) return true;
  return guarded([&] {
    // One byte of each page, written back as it was read.
    constexpr uintptr_t kPage = 4096;
    const uintptr_t start = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t last = start + n - 1;
    for (uintptr_t at = start; at <= last; at = (at | (kPage - 1)) + 1) {
      volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(at);
      *byte = *byte;
    }
  });
}

}  // namespace corvid
