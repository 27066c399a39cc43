// STUB until the lock file lands: same interface.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/file_util.h"
#include "format/status.h"

namespace corvid {

inline constexpr std::string_view kLockFile = "lock.bin";

struct Published {
  uint64_t commit = 0;
  uint64_t record_count = 0;
  uint64_t keys_end = 0;
  uint64_t vals_end = 0;
  uint64_t log_end = 0;
  uint64_t install = 0;
};

struct Attached {
  long pid;
  uint64_t start_time;
  bool writer;
};

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;

  static Status open_for_writing(int dir_fd, const std::string& dir_name, mode_t mode,
                                 LockFile* out, bool* alone);
  static Status open_for_reading(int dir_fd, const std::string& dir_name, LockFile* out,
                                 bool* found);
  bool writable() const { return writable_; }
  Status lock(bool* owner_died);
  void recovered();
  void unlock();
  uint64_t commit() const;
  uint64_t install() const;
  Published published() const;
  uint64_t publish(Published p);
  void begin_install();
  void end_install();
  void set_long_hold(bool);
  bool long_hold() const;
  Status attach(bool writer);
  void detach();
  uint64_t other_writers() const;
  void clear_dead() {}
  std::vector<Attached> attached() const { return {}; }

 private:
  struct Shared;
  Shared* shared_ = nullptr;
  Fd fd_;
  bool writable_ = false;
  bool attached_ = false;
};

}  // namespace corvid
