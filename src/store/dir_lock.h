// The writer's claim on a storage directory: an exclusive flock on the
// directory itself, so no file is added to it. The kernel holds the lock for
// the open file description and drops it when the process ends, however it
// ends: a killed writer leaves no stale lock behind. Instances of one process
// share one claim, which goes with the last of them; a child made by fork()
// does not keep its parent's claim. On a file system that cannot lock a
// directory, the claim is held in this process only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/status.h"
#include "store/options.h"

namespace corvid {

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock() { release(); }

  // Claims the open directory `dir_fd`, which messages call `dir`, for this
  // process. Fails with kWouldBlock,
  // naming the directory and where possible the holder's process id, when
  // another process holds it. When instances of this process hold it
  // already, each one's settle callback runs first, and a failure of one
  // fails the claim.
  // An exclusive claim is shared with no other instance of this process
  // either, and fails with kWouldBlock while one holds the directory.
  static Status acquire(int dir_fd, const std::string& dir, DirLock* out,
                        WriterPolicy::Claim claim = WriterPolicy::Claim::kSharedInProcess);

  // What another instance's claim of the same directory asks of this one
  // (see acquire); cleared by clear_settle() and by release.
  void set_settle(std::function<Status()> settle);
  void clear_settle();

 private:
  void release();

  bool held_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t user_ = 0;  // this value's place among the claim's users
  uint64_t generation_ = 0;
};

// The processes holding a flock on the file at `path` (every process that
// has a store's lock.bin open holds one).
std::vector<long> file_lock_holders(const std::string& path);
// The same for the open file `fd`, which its path may no longer name;
// false when /proc/locks cannot be read.
bool file_lock_holders(int fd, std::vector<long>* out);

// The processes holding record locks (OFD or POSIX) on the open file `fd`,
// as far as their descriptors can be read (/proc/<pid>/fdinfo): slow, for
// an error's message.
std::vector<long> record_lock_holders(int fd);

// The id of a process that holds the writer's lock on `dir`, if one does.
std::optional<long> lock_holder(const std::string& dir);

// How many forks separate this process from the one that loaded the engine:
// an object made in an earlier generation belongs to an ancestor process.
// Counted by the fork handler in the child; read on every call, so inline.
extern std::atomic<uint64_t> forks_since_load;
inline uint64_t fork_generation() { return forks_since_load.load(std::memory_order_relaxed); }

}  // namespace corvid
