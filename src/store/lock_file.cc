#include "store/lock_file.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "format/file_names.h"
#include "format/file_util.h"
#include "store/dir_lock.h"

namespace corvid {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 64);

namespace {

constexpr uint32_t kMagic = 0x4b4c5643;  // "CVLK"
constexpr uint32_t kVersion = 1;
constexpr uint64_t kWriterRole = 1;
constexpr uint64_t kReaderRole = 2;

// What decides whether two processes can share a pthread mutex in memory.
struct AbiStamp {
  uint16_t mutex_size;
  uint8_t libc;
  uint8_t arch;
  uint8_t pointer_size;
  uint8_t zero[3];
};
static_assert(sizeof(AbiStamp) == 8);

constexpr AbiStamp here_stamp() {
  AbiStamp s{};
  s.mutex_size = sizeof(pthread_mutex_t);
#if defined(__GLIBC__)
  s.libc = 1;
#else
  s.libc = 2;  // musl: it defines no macro of its own
#endif
#if defined(__x86_64__)
  s.arch = 1;
#elif defined(__aarch64__)
  s.arch = 2;
#elif defined(__i386__)
  s.arch = 3;
#elif defined(__arm__)
  s.arch = 4;
#elif defined(__riscv)
  s.arch = 5;
#elif defined(__powerpc64__)
  s.arch = 6;
#elif defined(__s390x__)
  s.arch = 7;
#else
  s.arch = 255;
#endif
  s.pointer_size = sizeof(void*);
  return s;
}

std::string describe(const AbiStamp& s) {
  const char* libc = s.libc == 1 ? "glibc" : s.libc == 2 ? "another C library (musl)" : "unknown";
  static const char* const arches[] = {"?",   "x86_64", "aarch64", "i386",
                                       "arm", "riscv",  "ppc64",   "s390x"};
  const char* arch = s.arch < 8 ? arches[s.arch] : "another architecture";
  return std::to_string(s.mutex_size) + "-byte mutex, " + libc + ", " + arch + ", " +
         std::to_string(s.pointer_size * 8) + "-bit";
}

std::string lock_path(const std::string& dir) { return quoted_dir(join_path(dir, kLockFile)); }

// A process's start time in clock ticks after boot (field 22 of its stat),
// and whether it is a zombie; false when it cannot be read.
bool read_start(long pid, uint64_t* start, bool* zombie) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name (field 2) may hold spaces and parentheses: fields resume
  // after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  char state = 0;
  unsigned long long ticks = 0;
  if (std::sscanf(
          p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &state, &ticks) != 2) {
    return false;
  }
  *start = ticks;
  *zombie = state == 'Z' || state == 'X';
  return true;
}

// Gone: no such process, a zombie, or another process under the same pid.
// What cannot be told (another user's process with /proc hidden) is alive.
bool gone(long pid, uint64_t start) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  uint64_t now = 0;
  bool zombie = false;
  if (!read_start(pid, &now, &zombie)) return false;
  return zombie || now != start;
}

// Tells this process's threads apart without a system call: the address of
// a thread-local, distinct for every live thread.
thread_local char thread_mark __attribute__((tls_model("initial-exec")));
uintptr_t this_thread() { return reinterpret_cast<uintptr_t>(&thread_mark); }

std::string pid_list(const std::vector<long>& pids) {
  std::string out;
  for (long pid : pids) out += (out.empty() ? "" : ", ") + std::to_string(pid);
  return out;
}

double seconds_now() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An opener holds its turn for moments: one that waits longer than this
// meets a lock no opener holds, which anyone who may read the file can take.
constexpr double kTurnWait = 2.0;

// Openers for writing take turns on byte 1 while they test for other
// holders and (re)initialise: a flock cannot be converted from exclusive
// to shared atomically. Held for microseconds; polled so a wait can be
// given up like any other, and not waited for past kTurnWait. A file system
// without OFD locks goes unserialised.
Status take_turn(int fd, const std::string& dir_name, bool* taken) {
  *taken = false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  WaitCheck* check = nullptr;
  bool asked = false;
  double since = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return Status();
    if (errno != EAGAIN && errno != EACCES) return Status::FromErrno(errno);
    if (!asked) {
      check = std::exchange(wait_check, nullptr);
      asked = true;
      since = seconds_now();
    }
    if (check != nullptr && check->give_up()) throw WaitGivenUp();
    if (seconds_now() - since > kTurnWait) {
      const std::vector<long> pids = record_lock_holders(fd);
      return Status::Custom(
          ErrorKind::kWouldBlock,
          "the lock file " + lock_path(dir_name) + " has a lock on its byte 1 that no opener " +
              "holds for long, held by " +
              (pids.empty() ? "a process that cannot be named" : "process " + pid_list(pids)) +
              ", which is not a store of this version: end it, then open again");
    }
    ::usleep(1000);
  }
  if (!asked && wait_check != nullptr) wait_check = nullptr;
  *taken = true;
  return Status();
}

void end_turn(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Marks an open of lock.bin in the directory: a read lock on its byte 1,
// through a description of its own that lives as long as the LockFile. -1
// where the file system has no OFD locks.
int mark_directory(int dir_fd) {
  Fd fd;
  if (!open_file(dir_fd, ".", O_RDONLY | O_DIRECTORY, &fd).ok()) return -1;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  while (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return -1;
  }
  return fd.release();
}

// Whether some LockFile, of any process, marks the directory.
bool directory_marked(int dir_fd) {
  Fd fd;
  if (!open_file(dir_fd, ".", O_RDONLY | O_DIRECTORY, &fd).ok()) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  return ::fcntl(fd.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

Status removed_under_others(int dir_fd, const std::string& dir_name) {
  // Package writers hold the directory's flock as well: they can be named.
  std::vector<long> pids;
  Fd fd;
  if (open_file(dir_fd, ".", O_RDONLY | O_DIRECTORY, &fd).ok()) {
    (void)file_lock_holders(fd.get(), &pids);
  }
  std::erase(pids, static_cast<long>(::getpid()));
  return Status::Custom(ErrorKind::kUncategorized,
                        "the lock file " + lock_path(dir_name) +
                            " was removed while processes still have the store open" +
                            (pids.empty() ? "" : " (writers: process " + pid_list(pids) + ")") +
                            ": a new one would not keep them and new writers apart. Close every " +
                            "process using the store, then open it again");
}

// The thread group (process) of thread `tid`; 0 when it cannot be read.
long thread_group(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", tid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  char line[256];
  long group = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Tgid: %ld", &group) == 1) break;
  }
  std::fclose(f);
  return group;
}

// flock without blocking: true when taken, false when another holds it.
Status try_flock(int fd, int op, bool* taken) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) {
      *taken = true;
      return Status();
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *taken = false;
      return Status();
    }
    return Status::FromErrno(errno);
  }
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept { *this = std::move(other); }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    base_ = std::exchange(other.base_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    presence_fd_ = std::exchange(other.presence_fd_, -1);
    dir_name_ = std::move(other.dir_name_);
    writable_ = std::exchange(other.writable_, false);
    pid_ = std::exchange(other.pid_, 0);
    slot_ = std::exchange(other.slot_, -1);
    slot_writer_ = std::exchange(other.slot_writer_, false);
    holder_.store(other.holder_.exchange(0));
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
  if (base_ == nullptr) return;
  // In a forked child all of it is the parent's: the flock lives on in the
  // open file description the two share, the slot and the mutex are the
  // parent's.
  if (::getpid() == pid_) {
    // Left held, it would stay held: the robust list cannot reach an
    // unmapped mutex when this thread dies.
    if (holder_.load() == this_thread()) ::pthread_mutex_unlock(mutex());
    detach();
  }
  ::munmap(base_, kSize);
  ::close(fd_);
  if (presence_fd_ >= 0) ::close(presence_fd_);
  base_ = nullptr;
  fd_ = -1;
  presence_fd_ = -1;
}

Status LockFile::open_for_writing(int dir_fd, const std::string& dir_name, mode_t mode,
                                  LockFile* out, bool* alone) {
  return open_at(dir_fd, dir_name, true, mode, out, alone);
}

Status LockFile::open_for_reading(int dir_fd, const std::string& dir_name, LockFile* out,
                                  bool* found) {
  return open_at(dir_fd, dir_name, false, 0, out, found);
}

Status LockFile::open_at(int dir_fd, const std::string& dir_name, bool write, mode_t mode,
                         LockFile* out, bool* result) {
  *result = false;
  const std::string name(kLockFile);
  const int flags = write ? O_RDWR : O_RDONLY;
  Fd fd;
  Status s = open_file(dir_fd, name, flags, &fd);
  if (!s.ok() && s.code() == ENOENT) {
    // Not there: a store no package writer opened yet, or a file removed
    // under processes still using it, which mark the directory. An opener
    // makes the file before it marks: marked and there now is such a one.
    const bool marked = directory_marked(dir_fd);
    if (marked) {
      s = open_file(dir_fd, name, flags, &fd);
    } else if (write) {
      s = open_file(dir_fd, name, flags | O_CREAT, &fd, mode);
    }
    if (!s.ok() && s.code() == ENOENT) {
      if (marked) return removed_under_others(dir_fd, dir_name);
      if (!write) return Status();
    }
  }
  if (!s.ok()) {
    return Status::Custom(s.kind(),
                          "cannot open the lock file " + lock_path(dir_name) + ": " + s.message());
  }

  bool turn = false;
  if (write) {
    s = take_turn(fd.get(), dir_name, &turn);
    if (!s.ok()) return s;
  }
  struct TurnGuard {
    int fd;
    bool held;
    ~TurnGuard() {
      if (held) end_turn(fd);
    }
  } turn_guard{fd.get(), turn};

  bool alone = false;
  if (write) {
    s = try_flock(fd.get(), LOCK_EX, &alone);
    if (!s.ok()) return s;
  }
  uint64_t length = 0;
  s = file_length(fd.get(), &length);
  if (!s.ok()) return s;
  if (alone && length != kSize) s = set_length(fd.get(), kSize);
  if (!s.ok()) return s;
  if (!alone && length < kSize) {
    if (!write) return Status();  // not written yet: as if not there
    return Status::Custom(ErrorKind::kUncategorized,
                          "the lock file " + lock_path(dir_name) + " is " + std::to_string(length) +
                              " bytes long, not " + std::to_string(kSize) +
                              ", while another process has it open");
  }

  void* map =
      ::mmap(nullptr, kSize, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return Status::FromErrno(errno);
  LockFile lf;
  lf.base_ = static_cast<char*>(map);
  lf.fd_ = fd.release();
  lf.writable_ = write;
  lf.pid_ = ::getpid();

  if (alone) {
    s = lf.initialise();
    if (!s.ok()) return s;
  } else {
    // Shared from here on. A reader finds it held exclusively only while a
    // writer initialises it, for microseconds: it waits a little, and
    // otherwise goes on without (it never holds anyone up).
    bool shared = false;
    for (int tries = 0; tries < (write ? 1 : 200); ++tries) {
      s = try_flock(lf.fd_, LOCK_SH, &shared);
      if (!s.ok() || shared) break;
      ::usleep(1000);
    }
    if (write && s.ok() && !shared) {
      std::vector<long> pids;
      (void)file_lock_holders(lf.fd_, &pids);
      s = Status::Custom(ErrorKind::kWouldBlock,
                         "the lock file " + lock_path(dir_name) + " is held exclusively by " +
                             (pids.empty() ? "a process" : "process " + pid_list(pids)) +
                             ", which is not a store: end it, then open again");
    }
    if (!s.ok() && write) return s;
  }

  uint32_t head[2];
  head[0] = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(lf.base_))
                .load(std::memory_order_acquire);
  head[1] = reinterpret_cast<const uint32_t*>(lf.base_)[1];
  if (head[0] != kMagic || head[1] != kVersion) {
    if (!write) return Status();
    return Status::Custom(ErrorKind::kUncategorized,
                          "the lock file " + lock_path(dir_name) +
                              " is not one this version of corvid writes (magic " +
                              std::to_string(head[0]) + ", version " + std::to_string(head[1]) +
                              ") and another process has it open");
  }
  if (write) {
    AbiStamp there;
    std::memcpy(&there, lf.base_ + kAbiAt, sizeof there);
    const AbiStamp here = here_stamp();
    if (std::memcmp(&there, &here, sizeof here) != 0) {
      return Status::Custom(ErrorKind::kUncategorized,
                            "storage directory " + quoted_dir(dir_name) +
                                " is open for writing in a process built differently (" +
                                describe(there) + ", this one " + describe(here) +
                                "): they cannot share its lock");
    }
  }
  if (alone) {
    bool shared = false;  // from exclusive, our turn keeping other openers out meanwhile
    s = try_flock(lf.fd_, LOCK_SH, &shared);
    if (!s.ok()) return s;
  }
  lf.presence_fd_ = mark_directory(dir_fd);
  lf.dir_name_ = dir_name;
  *result = write ? alone : true;
  *out = std::move(lf);
  return Status();
}

// Writes the page afresh; nobody else has it open. The counters only go
// forward: a process that saw them before must see a change.
Status LockFile::initialise() {
  const uint32_t* head = reinterpret_cast<const uint32_t*>(base_);
  const bool ours = head[0] == kMagic && head[1] == kVersion;
  const uint64_t commit = ours ? load(kCommitAt, std::memory_order_relaxed) : 0;
  const uint64_t vacuums = ours ? load(kVacuumsAt, std::memory_order_relaxed) : 0;
  uint64_t install = ours ? load(kInstallAt, std::memory_order_relaxed) : 0;
  install += install & 1;  // an install its process died in is over
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_))
      .store(0, std::memory_order_release);
  std::memset(base_ + 4, 0, kSize - 4);
  reinterpret_cast<uint32_t*>(base_)[1] = kVersion;
  const AbiStamp stamp = here_stamp();
  std::memcpy(base_ + kAbiAt, &stamp, sizeof stamp);

  // Without any one of these the mutex is no use across processes: refused
  // rather than made weaker, and the page stays unmarked.
  pthread_mutexattr_t attr;
  int rc = ::pthread_mutexattr_init(&attr);
  if (rc != 0) return Status::FromErrno(rc);
  rc = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = ::pthread_mutex_init(mutex(), &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) return Status::FromErrno(rc);

  store(kCommitAt, commit, std::memory_order_relaxed);
  store(kInstallAt, install, std::memory_order_relaxed);
  store(kVacuumsAt, vacuums, std::memory_order_relaxed);
  store(copy_at(0) + 8, commit, std::memory_order_relaxed);
  store(copy_at(0) + 48, install, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_))
      .store(kMagic, std::memory_order_release);
  return Status();
}

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint64_t monotonic_nanos() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
}

}  // namespace

int LockFile::spin_for_lock() {
  // A writer holds the mutex for microseconds at a time. Parked in the
  // kernel, a waiter costs the holder a wake-up at each unlock and itself a
  // sleep and a wake-up, more than the wait: so it spins first, as glibc's
  // adaptive mutexes do (which cannot be robust). Not for a holder that may
  // keep it long (a transaction).
  constexpr uint64_t kSpinNanos = 20'000;
  if (long_hold()) return EBUSY;
  const uint64_t start = monotonic_nanos();
  for (unsigned i = 1;; ++i) {
#if defined(__GLIBC__)
    // The word names the holder's thread: tried only once it names none,
    // so that the spin does not take the line away from the holder.
    const int word =
        std::atomic_ref<int>(*reinterpret_cast<int*>(mutex())).load(std::memory_order_relaxed);
    const bool free = (word & FUTEX_TID_MASK) == 0;
#else
    const bool free = true;
#endif
    if (free) {
      const int rc = ::pthread_mutex_trylock(mutex());
      if (rc != EBUSY) return rc;
    }
    cpu_relax();
    if (i % 64 == 0 && monotonic_nanos() - start > kSpinNanos) return EBUSY;
  }
}

Status LockFile::lock(bool* owner_died) {
  *owner_died = false;
  if (!writable_) {
    return Status::Custom(ErrorKind::kPermissionDenied,
                          "the store's writer lock is not taken through a read-only lock file");
  }
  int rc = ::pthread_mutex_trylock(mutex());
  if (rc == EBUSY) rc = spin_for_lock();
  if (rc == EBUSY) {
    WaitCheck* check = std::exchange(wait_check, nullptr);
    for (int polls = 1;; ++polls) {
      const timespec deadline = poll_deadline();
      rc = ::pthread_mutex_timedlock(mutex(), &deadline);
      if (rc != ETIMEDOUT && rc != EINTR && rc != EAGAIN) break;
      if (check != nullptr && check->give_up()) throw WaitGivenUp();
      // Every tenth poll: the holder may be one no store process runs.
      if (polls % 10 == 0) {
        Status s = check_holder();
        if (!s.ok()) return s;
      }
    }
  } else if (wait_check != nullptr) {
    wait_check = nullptr;
  }
  switch (rc) {
    case EOWNERDEAD:
      *owner_died = true;
      [[fallthrough]];
    case 0:
      holder_.store(this_thread(), std::memory_order_relaxed);
      return Status();
    case EDEADLK:
      return Status::Custom(ErrorKind::kWouldBlock,
                            "this thread already holds the store's writer lock");
    case ENOTRECOVERABLE:
      return Status::Custom(ErrorKind::kUncategorized,
                            "the store's writer lock was left unrepaired by a process that died "
                            "holding it: close every process using the store");
    default:
      return Status::FromErrno(rc);
  }
}

bool LockFile::holder_alive() const {
#if defined(__GLIBC__)
  // glibc's robust mutex keeps the holder's thread id in its first word,
  // with FUTEX_OWNER_DIED set by the kernel once that thread is gone.
  const int word =
      std::atomic_ref<int>(*reinterpret_cast<int*>(mutex())).load(std::memory_order_acquire);
  return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
#else
  return true;
#endif
}

Status LockFile::check_holder() {
#if defined(__GLIBC__)
  std::atomic_ref<int> word_ref(*reinterpret_cast<int*>(mutex()));
  const int word = word_ref.load(std::memory_order_acquire);
  const long tid = word & FUTEX_TID_MASK;
  // Free, or a dead holder's the next locker is told of: no wait for ever.
  if (tid == 0 || (word & FUTEX_OWNER_DIED) != 0) return Status();
  std::vector<long> holders;
  const bool known = file_lock_holders(fd_, &holders);
  if (::kill(static_cast<pid_t>(tid), 0) == 0 || errno != ESRCH) {
    // A live thread holds it only if its process has this file open: a
    // thread id since reused elsewhere does not.
    const long group = thread_group(tid);
    if (!known || group == 0 || std::find(holders.begin(), holders.end(), group) != holders.end()) {
      return Status();
    }
  }
  if (word_ref.load(std::memory_order_acquire) != word) return Status();
  std::erase(holders, static_cast<long>(pid_));
  if (known && holders.empty()) {
    // Nobody else has the file open, so no thread can hold the mutex:
    // marked as a dead holder's, the next try takes it and repairs.
    int expected = word;
    word_ref.compare_exchange_strong(expected, word | FUTEX_OWNER_DIED);
    return Status();
  }
  return Status::Custom(
      ErrorKind::kUncategorized,
      "the writer lock in " + lock_path(dir_name_) + " names thread " + std::to_string(tid) +
          " as its holder, which no process using the store runs: the lock file is damaged. " +
          (holders.empty() ? std::string("Close every process using the store")
                           : "Close processes " + pid_list(holders) + ", which use the store") +
          "; the next open rewrites the lock file");
#else
  return Status();
#endif
}

bool LockFile::holder_died() const {
#if defined(__GLIBC__)
  const int word =
      std::atomic_ref<int>(*reinterpret_cast<int*>(mutex())).load(std::memory_order_acquire);
  return (word & FUTEX_OWNER_DIED) != 0;
#else
  return false;
#endif
}

void LockFile::recovered() { ::pthread_mutex_consistent(mutex()); }

void LockFile::unlock() {
  holder_.store(0, std::memory_order_relaxed);
  ::pthread_mutex_unlock(mutex());
}

// Two copies, each under a sequence of its own (odd while written), and
// the index of the current one. A publish writes the other copy, then makes
// it current: a holder that dies in the middle leaves the current copy
// whole, so readers never wait on the dead.
Published LockFile::published() const {
  for (;;) {
    const uint64_t current = load(kCurrentAt, std::memory_order_acquire);
    const size_t at = copy_at(current);
    const uint64_t before = load(at, std::memory_order_acquire);
    if (before & 1) continue;  // being rewritten two publishes on: look again
    Published p;
    p.commit = load(at + 8, std::memory_order_relaxed);
    p.record_count = load(at + 16, std::memory_order_relaxed);
    p.keys_end = load(at + 24, std::memory_order_relaxed);
    p.vals_end = load(at + 32, std::memory_order_relaxed);
    p.log_end = load(at + 40, std::memory_order_relaxed);
    p.install = load(at + 48, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Whole, and still current: a copy can be written again in full before
    // it is made current, and reading it early would run ahead of the
    // current one, then back.
    if (load(at, std::memory_order_acquire) == before &&
        load(kCurrentAt, std::memory_order_relaxed) == current) {
      return p;
    }
  }
}

uint64_t LockFile::publish(Published p) {
  const uint64_t current = load(kCurrentAt, std::memory_order_relaxed);
  // A holder that died between making its copy current and bumping the
  // counter published a number the counter does not show yet: never reuse it.
  p.commit = std::max(load(kCommitAt, std::memory_order_relaxed),
                      load(copy_at(current) + 8, std::memory_order_relaxed)) +
             1;
  const uint64_t next = current ^ 1;
  const size_t at = copy_at(next);
  uint64_t seq = load(at, std::memory_order_relaxed);
  seq += (seq & 1) ? 2 : 1;  // odd; a copy a dead holder left odd goes past it
  store(at, seq, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  store(at + 8, p.commit, std::memory_order_relaxed);
  store(at + 16, p.record_count, std::memory_order_relaxed);
  store(at + 24, p.keys_end, std::memory_order_relaxed);
  store(at + 32, p.vals_end, std::memory_order_relaxed);
  store(at + 40, p.log_end, std::memory_order_relaxed);
  store(at + 48, p.install, std::memory_order_relaxed);
  store(at, seq + 1, std::memory_order_release);
  store(kCurrentAt, next, std::memory_order_release);
  store(kCommitAt, p.commit, std::memory_order_release);
  return p.commit;
}

void LockFile::begin_install() {
  const uint64_t i = load(kInstallAt, std::memory_order_relaxed);
  store(kInstallAt, i | 1, std::memory_order_seq_cst);
}

void LockFile::end_install() {
  const uint64_t i = load(kInstallAt, std::memory_order_relaxed);
  store(kInstallAt, i + (i & 1), std::memory_order_release);
}

// Written only inside an install, whose counter serves as its sequence.
void LockFile::mark_persist(const PersistMark& mark) {
  std::atomic_thread_fence(std::memory_order_release);
  store(kPersistAt + 8, mark.cut_at, std::memory_order_relaxed);
  store(kPersistAt + 16, mark.record_count, std::memory_order_relaxed);
  store(kPersistAt + 24, mark.keys_end, std::memory_order_relaxed);
  store(kPersistAt + 32, mark.vals_end, std::memory_order_relaxed);
  store(kPersistAt, mark.install, std::memory_order_relaxed);
}

bool LockFile::persist_mark(uint64_t install, PersistMark* out) const {
  // A page written afresh shows install 0, which no install ended at.
  if ((install & 1) != 0 || install == 0) return false;
  out->install = load(kPersistAt, std::memory_order_relaxed);
  out->cut_at = load(kPersistAt + 8, std::memory_order_relaxed);
  out->record_count = load(kPersistAt + 16, std::memory_order_relaxed);
  out->keys_end = load(kPersistAt + 24, std::memory_order_relaxed);
  out->vals_end = load(kPersistAt + 32, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return out->install == install && load(kInstallAt, std::memory_order_relaxed) == install;
}

void LockFile::set_long_hold(bool on) { store(kLongHoldAt, on ? 1 : 0, std::memory_order_release); }

Status LockFile::attach(bool writer) {
  if (slot_ >= 0) return Status();
  if (!writable_) {
    return Status::Custom(ErrorKind::kPermissionDenied,
                          "the process table is not written through a read-only lock file");
  }
  clear_dead();
  uint64_t start = 0;
  bool zombie = false;
  if (!read_start(pid_, &start, &zombie)) start = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t at = kTableAt + i * kSlotSize;
    if (load(at, std::memory_order_acquire) != 0) continue;
    // Counted before the slot shows: a death in between overcounts, which
    // only costs the survivors some caution.
    if (writer) std::atomic_ref<uint64_t>(*word(kWriterCountAt)).fetch_add(1);
    store(at + 8, start, std::memory_order_relaxed);
    store(at + 16, writer ? kWriterRole : kReaderRole, std::memory_order_relaxed);
    store(at, static_cast<uint64_t>(pid_), std::memory_order_release);
    slot_ = static_cast<long>(i);
    slot_writer_ = writer;
    return Status();
  }
  return Status::Custom(ErrorKind::kUncategorized, "too many processes have the store open (" +
                                                       std::to_string(kSlots) + " at most)");
}

// Frees slot i; its owner is this object or gone.
void LockFile::clear_slot(size_t i) {
  const size_t at = kTableAt + i * kSlotSize;
  if (load(at + 16, std::memory_order_relaxed) == kWriterRole) {
    std::atomic_ref<uint64_t>(*word(kWriterCountAt)).fetch_sub(1);
  }
  store(at + 16, 0, std::memory_order_relaxed);
  store(at, 0, std::memory_order_release);
}

void LockFile::detach() {
  if (slot_ < 0 || base_ == nullptr || ::getpid() != pid_) return;
  const size_t at = kTableAt + static_cast<size_t>(slot_) * kSlotSize;
  // Cleared for a pid reused after all, never taken from another process.
  if (load(at, std::memory_order_relaxed) == static_cast<uint64_t>(pid_)) clear_slot(slot_);
  slot_ = -1;
  slot_writer_ = false;
}

uint64_t LockFile::other_writers() const {
  const uint64_t all = load(kWriterCountAt, std::memory_order_acquire);
  const uint64_t mine = slot_writer_ ? 1 : 0;
  return all > mine ? all - mine : 0;
}

void LockFile::clear_dead() {
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t at = kTableAt + i * kSlotSize;
    const uint64_t pid = load(at, std::memory_order_acquire);
    if (pid == 0) continue;
    if (gone(static_cast<long>(pid), load(at + 8, std::memory_order_relaxed))) clear_slot(i);
  }
}

std::vector<Attached> LockFile::attached() const {
  std::vector<Attached> out;
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t at = kTableAt + i * kSlotSize;
    const uint64_t pid = load(at, std::memory_order_acquire);
    if (pid == 0) continue;
    out.push_back({static_cast<long>(pid), load(at + 8, std::memory_order_relaxed),
                   load(at + 16, std::memory_order_relaxed) == kWriterRole});
  }
  return out;
}

}  // namespace corvid
