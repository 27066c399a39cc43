// lock.bin: one page, mapped shared by every process that opens the store,
// holding the writer mutex, the counters that tell a process the store has
// changed under it, the state the last commit published, and a table of the
// processes attached. Writers map it read-write; readers map it read-only
// and so can follow the counters without ever holding up a writer.
//
// Layout (little-endian as the machine is; every shared field is a u64
// accessed atomically):
//
//   0    u32 magic "CVLK", u32 version
//   8    ABI stamp: u16 sizeof(pthread_mutex_t), u8 C library, u8
//        architecture, u8 pointer size, 3 zero bytes. Processes whose mutex
//        layouts differ cannot share the mutex: a writer refuses the file.
//   64   the writer mutex (pthread_mutex_t: process-shared, robust,
//        error-checking), at most 64 bytes
//   128  commit: bumped by every publish
//   136  install: odd while files are being replaced (persist, vacuum)
//   144  which of the two copies below is current (0 or 1)
//   152  two copies of the published state, 56 bytes each: a sequence (odd
//        while the copy is written), then commit, record_count, keys_end,
//        vals_end, log_end, install (to 264)
//   264  long_hold: nonzero while a holder may keep the mutex for long
//   272  writer count: writer slots taken in the process table
//   280  vacuums: bumped as each vacuum begins its install (record ids renumbered)
//   288  the last persist that emptied the log: the install counter its install
//        ended at, the log's end it cut, record_count, keys_end, vals_end (to
//        328). Zeros in a page older builds wrote; it describes the store only
//        while the install counter still shows that install.
//   512  process table up to 4096: 112 slots of 32 bytes, each u64 pid (0:
//        free), u64 start time (clock ticks after boot), u64 role (1 writer,
//        2 reader), u64 zero
//
// Who may rewrite the page from scratch: a writer that finds no other
// process holding the file open through a LockFile (a flock each holds
// shared; the initialiser tests for it exclusive). Openers for writing take
// turns through an OFD lock on byte 1 while they test and initialise; byte 0
// is left for the claims that keep the low-level module and the package
// apart.
//
// Every LockFile also holds a read lock (OFD) on byte 1 of the directory,
// which outlives the file's name: an opener that finds lock.bin missing
// while another holds it knows the file was removed under processes still
// using it, and refuses rather than make a second one they would not see.
// Nobody can write-lock a directory, so the mark never blocks anyone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/status.h"
#include "store/mutex.h"

namespace corvid {

// Where the last commit left the store, as every process must see it.
struct Published {
  uint64_t commit = 0;  // the change counter this state was published with
  uint64_t record_count = 0;
  uint64_t keys_end = 0;
  uint64_t vals_end = 0;
  uint64_t log_end = 0;  // wal.bin's length after the last whole frame
  uint64_t install = 0;  // the install counter (even) when published
};

// What a persist left: the log emptied at `cut_at`, the state then the
// snapshot's. Whoever had taken up the log to there holds that state.
struct PersistMark {
  uint64_t install = 0;  // the install counter once the persist's install ended
  uint64_t cut_at = 0;
  uint64_t record_count = 0;
  uint64_t keys_end = 0;
  uint64_t vals_end = 0;
};

// A process in the table.
struct Attached {
  long pid;
  uint64_t start_time;
  bool writer;
};

class CAPABILITY("mutex") LockFile {
 public:
  static constexpr size_t kSize = 4096;

  LockFile() = default;
  // Gives back this object's slot and the mutex if this thread holds it,
  // then unmaps and closes. In a child forked after the open, only unmaps
  // and closes: the rest is the parent's.
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens lock.bin in `dir_fd` (which messages call `dir_name`) read-write,
  // creating it with `mode` before umask, and holds it shared for the life
  // of the object. *alone says no other process had it open through a
  // LockFile: the page was then written afresh (a new mutex, an empty
  // table, the counters kept where they were so they never go back). A
  // file another process holds whose magic or ABI stamp differs is
  // refused. Waits for another opener's turn through wait_check, so may
  // throw WaitGivenUp.
  static Status open_for_writing(int dir_fd, const std::string& dir_name, mode_t mode,
                                 LockFile* out, bool* alone);
  // Opens lock.bin read-only to follow the counters. A file that is not
  // there, too short or not yet written leaves *found false and is ok. For
  // both opens, a lock.bin missing while processes that had one still hold
  // the directory is an error.
  static Status open_for_reading(int dir_fd, const std::string& dir_name, LockFile* out,
                                 bool* found);

  bool is_open() const { return base_ != nullptr; }
  bool writable() const { return writable_; }

  // Takes the writer mutex, waiting in polls that ask wait_check (throws
  // WaitGivenUp, holding nothing). A holder that died leaves it to the next
  // locker with *owner_died set: repair, then recovered(). A mutex word
  // naming a thread that no store process runs (a damaged page) is taken as
  // a dead holder's when no other process has the file open, and is an
  // error naming them otherwise, rather than a wait for ever. This thread
  // holding it already is kWouldBlock. A failing Status holds nothing; the
  // analysis counts lock() as taking the mutex all the same, so the failure
  // path tells it otherwise with lock_failed(), which does nothing. A
  // read-only lock file cannot be locked (kPermissionDenied).
  Status lock(bool* owner_died) ACQUIRE();
  void lock_failed() RELEASE() {}
  // Tells the analysis that this thread holds the mutex, where it was taken
  // in another call (a write's WriteLock, a transaction).
  void assert_held() const ASSERT_CAPABILITY(this) {}
  // Whether a live thread holds the writer mutex, read from the mutex's
  // own word without taking it (the C library's layout, which the ABI
  // stamp pins): a holder that died, or none, is not. Where the layout is
  // not known, true.
  bool holder_alive() const;
  // Whether the writer mutex was left by a holder that died and nobody has
  // made it consistent since. Where the layout is not known, false.
  bool holder_died() const;
  // Marks the state a dead holder left as repaired.
  void recovered() REQUIRES(this);
  void unlock() RELEASE();

  // The change counter: one acquire load.
  uint64_t commit() const { return load(kCommitAt, std::memory_order_acquire); }
  // The install counter, odd while an install is under way.
  uint64_t install() const { return load(kInstallAt, std::memory_order_acquire); }
  // The state last published, read whole without the mutex.
  Published published() const;
  // Stores `p`, then bumps the change counter (release) and returns its new
  // value, which p.commit is set to.
  uint64_t publish(Published p) REQUIRES(this);
  void begin_install() REQUIRES(this);
  void end_install() REQUIRES(this);
  // Notes a persist whose install is under way (the counter odd) and whose
  // log is emptied: *mark's install is the counter it will end at.
  void mark_persist(const PersistMark& mark) REQUIRES(this);
  // The last persist's mark, when the install counter, read as `install`
  // before, still shows the install it ended (even, unchanged while read).
  bool persist_mark(uint64_t install, PersistMark* out) const;
  // Set while the holder may keep the mutex for long (a transaction), so
  // other processes wait for it without blocking their other threads.
  void set_long_hold(bool on) REQUIRES(this);
  bool long_hold() const { return load(kLongHoldAt, std::memory_order_acquire) != 0; }
  // Counts the vacuums, whose installs renumber the records: a process
  // whose iteration is under way must not go on across one.
  uint64_t vacuums() const { return load(kVacuumsAt, std::memory_order_acquire); }
  void count_vacuum() REQUIRES(this) {
    store(kVacuumsAt, vacuums() + 1, std::memory_order_release);
  }

  // Takes a slot for this object in the process table, clearing those of
  // processes that are gone first; once (again is ok). A full table, or a
  // read-only lock file, is an error.
  Status attach(bool writer) REQUIRES(this);
  // Gives this object's slot back; needs no mutex (the destructor does it).
  void detach();
  // Writer slots not this object's, as counted by attach, detach and
  // clear_dead: one load.
  uint64_t other_writers() const;
  // Clears the slots of processes that are gone.
  void clear_dead() REQUIRES(this);
  // The taken slots, read without the mutex: may be slightly stale.
  std::vector<Attached> attached() const;

 private:
  static constexpr size_t kAbiAt = 8;
  static constexpr size_t kMutexAt = 64;
  static constexpr size_t kCommitAt = 128;
  static constexpr size_t kInstallAt = 136;
  static constexpr size_t kCurrentAt = 144;
  static constexpr size_t kCopiesAt = 152;  // each a sequence, then the six Published fields
  static constexpr size_t kCopySize = 56;
  static constexpr size_t kLongHoldAt = 264;
  static constexpr size_t kWriterCountAt = 272;
  static constexpr size_t kVacuumsAt = 280;
  static constexpr size_t kPersistAt = 288;  // five words
  static constexpr size_t kTableAt = 512;
  static constexpr size_t kSlotSize = 32;
  static constexpr size_t kSlots = (kSize - kTableAt) / kSlotSize;

  static Status open_at(int dir_fd, const std::string& dir_name, bool write, mode_t mode,
                        LockFile* out, bool* alone_or_found);

  uint64_t* word(size_t at) const { return reinterpret_cast<uint64_t*>(base_ + at); }
  uint64_t load(size_t at, std::memory_order order) const {
    return std::atomic_ref<uint64_t>(*word(at)).load(order);
  }
  void store(size_t at, uint64_t v, std::memory_order order) {
    std::atomic_ref<uint64_t>(*word(at)).store(v, order);
  }
  static size_t copy_at(uint64_t i) { return kCopiesAt + (i & 1) * kCopySize; }
  pthread_mutex_t* mutex() const { return reinterpret_cast<pthread_mutex_t*>(base_ + kMutexAt); }
  Status initialise();
  // Waiting for the mutex: whether the thread its word names is a live
  // one of a process holding this file, and, where it is not, what to do.
  Status check_holder();
  // A short spin for a mutex held by a writer between two of its calls:
  // the first try's result once it is not EBUSY, or EBUSY.
  int spin_for_lock();
  void clear_slot(size_t i);
  void close();

  char* base_ = nullptr;  // the mapping, kSize bytes
  int fd_ = -1;           // holds the shared flock
  int presence_fd_ = -1;  // the directory, read-locked on byte 1; or -1
  std::string dir_name_;  // for messages
  bool writable_ = false;
  long pid_ = 0;    // the process that opened it: a forked child only unmaps
  long slot_ = -1;  // this object's slot in the table, if attached
  bool slot_writer_ = false;
  std::atomic<uintptr_t> holder_{0};  // the thread of this process holding the mutex
};

// A store's lock file, as every call reads it without a lock: set at the
// open, or once later by a reader that opened the store before any writer
// of the package made one. Never unset while the owner lives.
class LockFileRef {
 public:
  LockFile* get() const { return ptr_.load(std::memory_order_acquire); }
  LockFile* operator->() const { return get(); }
  LockFile& operator*() const { return *get(); }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }
  LockFileRef& operator=(std::unique_ptr<LockFile>&& file) {
    owned_ = std::move(file);
    ptr_.store(owned_.get(), std::memory_order_release);
    return *this;
  }

 private:
  std::unique_ptr<LockFile> owned_;
  std::atomic<LockFile*> ptr_{nullptr};
};

}  // namespace corvid
