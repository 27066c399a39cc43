// STUB until the lock file lands.
#include "store/lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "store/mutex.h"

namespace corvid {

struct LockFile::Shared {
  uint64_t magic;
  uint64_t pad[7];
  pthread_mutex_t mu;
  char pad2[64 - sizeof(pthread_mutex_t) % 64];
  std::atomic<uint64_t> commit;
  std::atomic<uint64_t> install;
  std::atomic<uint64_t> seq;
  std::atomic<uint64_t> f[5];
  std::atomic<uint64_t> long_hold;
  std::atomic<uint64_t> writers;
};

LockFile::~LockFile() {
  if (shared_ != nullptr) ::munmap(shared_, 4096);
}
LockFile::LockFile(LockFile&& o) noexcept
    : shared_(std::exchange(o.shared_, nullptr)), fd_(std::move(o.fd_)), writable_(o.writable_) {}
LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (shared_ != nullptr) ::munmap(shared_, 4096);
    shared_ = std::exchange(o.shared_, nullptr);
    fd_ = std::move(o.fd_);
    writable_ = o.writable_;
  }
  return *this;
}

Status LockFile::open_for_writing(int dir_fd, const std::string&, mode_t mode, LockFile* out,
                                  bool* alone) {
  LockFile f;
  Status s = open_file(dir_fd, std::string(kLockFile), O_RDWR | O_CREAT | O_NOFOLLOW, &f.fd_, mode);
  if (!s.ok()) return s;
  *alone = ::flock(f.fd_.get(), LOCK_EX | LOCK_NB) == 0;
  if (::ftruncate(f.fd_.get(), 4096) != 0) return Status::FromErrno(errno);
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd_.get(), 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  f.shared_ = static_cast<Shared*>(p);
  f.writable_ = true;
  if (*alone) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&f.shared_->mu, &a);
    f.shared_->magic = 0x636f727669646c6bULL;
    f.shared_->writers = 0;
    ::flock(f.fd_.get(), LOCK_SH);
  } else {
    ::flock(f.fd_.get(), LOCK_SH);
  }
  *out = std::move(f);
  return Status();
}

Status LockFile::open_for_reading(int dir_fd, const std::string&, LockFile* out, bool* found) {
  *found = false;
  LockFile f;
  Status s = open_file(dir_fd, std::string(kLockFile), O_RDONLY | O_NOFOLLOW, &f.fd_);
  if (s.kind() == ErrorKind::kNotFound) return Status();
  if (!s.ok()) return s;
  uint64_t len = 0;
  if (!file_length(f.fd_.get(), &len).ok() || len < 4096) return Status();
  void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, f.fd_.get(), 0);
  if (p == MAP_FAILED) return Status::FromErrno(errno);
  f.shared_ = static_cast<Shared*>(p);
  if (f.shared_->magic != 0x636f727669646c6bULL) return Status();
  *found = true;
  *out = std::move(f);
  return Status();
}

Status LockFile::lock(bool* owner_died) {
  *owner_died = false;
  int rc = 0;
  lock_checked(
      [&] {
        rc = ::pthread_mutex_trylock(&shared_->mu);
        return rc == 0 || rc == EOWNERDEAD;
      },
      [&](const timespec* t) {
        rc = ::pthread_mutex_timedlock(&shared_->mu, t);
        return rc == EOWNERDEAD ? 0 : rc;
      });
  if (rc == EOWNERDEAD) *owner_died = true;
  return Status();
}
void LockFile::recovered() { ::pthread_mutex_consistent(&shared_->mu); }
void LockFile::unlock() { ::pthread_mutex_unlock(&shared_->mu); }
uint64_t LockFile::commit() const { return shared_->commit.load(std::memory_order_acquire); }
uint64_t LockFile::install() const { return shared_->install.load(std::memory_order_acquire); }
Published LockFile::published() const {
  for (;;) {
    uint64_t a = shared_->seq.load(std::memory_order_acquire);
    if (a & 1) continue;
    Published p;
    p.commit = shared_->commit.load(std::memory_order_acquire);
    p.record_count = shared_->f[0].load(std::memory_order_relaxed);
    p.keys_end = shared_->f[1].load(std::memory_order_relaxed);
    p.vals_end = shared_->f[2].load(std::memory_order_relaxed);
    p.log_end = shared_->f[3].load(std::memory_order_relaxed);
    p.install = shared_->f[4].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared_->seq.load(std::memory_order_relaxed) == a) return p;
  }
}
uint64_t LockFile::publish(Published p) {
  shared_->seq.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  shared_->f[0].store(p.record_count, std::memory_order_relaxed);
  shared_->f[1].store(p.keys_end, std::memory_order_relaxed);
  shared_->f[2].store(p.vals_end, std::memory_order_relaxed);
  shared_->f[3].store(p.log_end, std::memory_order_relaxed);
  shared_->f[4].store(p.install, std::memory_order_relaxed);
  const uint64_t c = shared_->commit.load(std::memory_order_relaxed) + 1;
  shared_->commit.store(c, std::memory_order_release);
  shared_->seq.fetch_add(1, std::memory_order_release);
  return c;
}
void LockFile::begin_install() { shared_->install.fetch_add(1, std::memory_order_acq_rel); }
void LockFile::end_install() { shared_->install.fetch_add(1, std::memory_order_acq_rel); }
void LockFile::set_long_hold(bool b) { shared_->long_hold.store(b, std::memory_order_release); }
bool LockFile::long_hold() const { return shared_->long_hold.load(std::memory_order_acquire); }
Status LockFile::attach(bool) {
  shared_->writers.fetch_add(1);
  attached_ = true;
  return Status();
}
void LockFile::detach() {
  if (attached_) shared_->writers.fetch_sub(1);
  attached_ = false;
}
uint64_t LockFile::other_writers() const {
  const uint64_t n = shared_->writers.load();
  return n > (attached_ ? 1 : 0) ? n - (attached_ ? 1 : 0) : 0;
}

}  // namespace corvid
