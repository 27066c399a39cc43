// A store shared with other processes (processes.md): the writer lock of
// the directory's lock file taken for each write and each transaction,
// what others published taken up before every call, and the state a
// holder that died left repaired by the next one.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <filesystem>

#include "format/file_util.h"
#include "format/log_reader.h"
#include "store/db.h"
#include "store/record_check.h"
#include "store/vacuum.h"

namespace corvid {

namespace {

// An install another process has under way ends within milliseconds; a
// reader that meets one tries again this often before it takes the files
// as they stand, as an open after a crash would.
constexpr int kInstallTries = 2000;

void pause_briefly() {
  timespec t{0, 1'000'000};
  ::nanosleep(&t, nullptr);
}

Status transaction_open(const std::string& dir) {
  return Status::Custom(ErrorKind::kUncategorized,
                        "a transaction of storage directory " + quoted_dir(dir) +
                            " is open on this thread: its writes go through it, and persist, "
                            "vacuum and close wait until it ends");
}

}  // namespace

Status Db::lock_writer() {
  if (in_transaction()) return transaction_open(paths_.dir);
  // The wait for another process's writer (a transaction may keep it long)
  // can be given up too, not only this process's.
  WaitCheck* const check = wait_check;
  write_mu_.lock();
  wait_check = check;
  bool died = false;
  Status s;
  try {
    s = shared_->lock(&died);
  } catch (...) {
    write_mu_.unlock();
    throw;
  }
  if (!s.ok()) {
    write_mu_.unlock();
    return s;
  }
  try {
    if (died) {
      ExclusiveLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      s = repair_locked();
      // A repair that failed leaves the lock unrecoverable: every later
      // writer is refused, rather than appending behind what the dead
      // holder left, until the last process lets the store go and the next
      // open rewrites the lock file.
      if (s.ok()) shared_->recovered();
    } else if (shared_->commit() != seen_commit_.load(std::memory_order_acquire)) {
      s = catch_up(true);
    }
    // Other writers read the files: appends are held only while none is
    // attached. And where another process moved the log's end, the log
    // writer takes it up (reserving its blocks anew). Neither, mostly.
    const bool hold = shared_->other_writers() == 0;
    if (s.ok() && (hold != holding_ || log_moved_.load(std::memory_order_relaxed))) {
      ExclusiveLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      s = store_->hold_appends(hold);
      if (s.ok()) holding_ = hold;
      if (s.ok() && log_moved_.load(std::memory_order_relaxed)) {
        s = log().resync(seen_log_end_, seen_log_framed_,
                         log_file_cut_.load(std::memory_order_relaxed));
        if (s.ok()) {
          log_moved_.store(false, std::memory_order_relaxed);
          log_file_cut_.store(false, std::memory_order_relaxed);
        }
      }
    }
  } catch (...) {
    shared_->unlock();
    write_mu_.unlock();
    throw;
  }
  if (!s.ok()) {
    shared_->unlock();
    write_mu_.unlock();
  }
  return s;
}

void Db::unlock_writer() {
  shared_->unlock();
  write_mu_.unlock();
}

Status Db::catch_up(bool writer_locked) {
  bool need_writer_lock = false;
  {
    ExclusiveLock store_lock(store_mu_);
    Status s = catch_up_locked(writer_locked, &need_writer_lock);
    if (!need_writer_lock) return s;
  }
  // A writer's instance reloads with the writer lock held: its replay
  // writes to the data files.
  WriteLock lock(*this);
  return lock.status();
}

Status Db::catch_up_locked(bool writer_locked, bool* need_writer_lock) {
  *need_writer_lock = false;
  for (int tries = 0;; ++tries) {
    const uint64_t installs = shared_->install();
    const Published p = shared_->published();
    if (p.commit == seen_commit_.load(std::memory_order_relaxed)) return Status();
    // After a persist that cut the log where this view of it ends, the
    // Store is the snapshot's state: only the new log is read.
    const bool persisted = p.install != seen_install_ && at_persist_cut_locked(installs, p);
    const uint64_t from = persisted ? 0 : seen_log_end_;
    if ((p.install == seen_install_ || persisted) && p.log_end >= from) {
      // Only frames were added: read them, and take them up unless an
      // install began meanwhile (then what was read may be of the new log).
      if (!wal_reader_) {
        Status s = open_file(paths_.fd(), paths_.wal, O_RDONLY, &wal_reader_);
        if (!s.ok()) return s;
        // 1 GiB of address space: a log longer than that (no persist for
        // long) is read past it with preads. Without the view, all are.
        (void)wal_view_.map(wal_reader_.get(), 0, uint64_t{1} << 30);
      }
      uint64_t end = 0;
      Status s = read_frames_locked(from, p.log_end, &end);
      // An install that ended before `installs` was read, but whose state
      // is not published yet, left `p` describing a log since emptied.
      if ((installs & 1) != 0 || installs != p.install || shared_->install() != installs) {
        if (tries < kInstallTries && installer_alive(installs)) {
          pause_briefly();
          continue;
        }
      }
      if (s.ok() && end != p.log_end) {
        s = store_damage(
            paths_.dir,
            Status::Custom(ErrorKind::kInvalidInput,
                           "wal.bin does not hold whole frames up to offset " +
                               std::to_string(p.log_end) + " (" + std::to_string(end) + ")"));
      }
      if (!s.ok()) return s;
      if (persisted) {
        // The log's generation changes with no record moved: the log is
        // read anew from its start, and the log writer takes up a cut file.
        store_->took_snapshot();
        seen_install_ = p.install;
        seen_log_end_ = 0;
        seen_log_framed_ = false;
        log_file_cut_.store(true, std::memory_order_relaxed);
      }
      try {
        store_->keep_retired_keys(iterations_open() > 0);
        s = store_->follow(wal_entries_);
      } catch (...) {
        seen_install_ = ~uint64_t{0};  // half taken up: reload next time
        throw;
      }
      if (!s.ok()) {
        seen_install_ = ~uint64_t{0};
        return s;
      }
      forget_read_frames_locked();
      // Others append only frames: past one, zeros are a torn tail.
      seen_log_framed_ = seen_log_framed_ || p.log_end > seen_log_end_;
      seen_log_end_ = p.log_end;
      log_moved_.store(true, std::memory_order_relaxed);
      seen_commit_.store(p.commit, std::memory_order_release);
      // Counted as this instance's own changes are: an iteration under way
      // goes on past overwrites, and ends at a key added or removed.
      changed();
      return Status();
    }
    if (!read_only() && !writer_locked) {
      *need_writer_lock = true;
      return Status();
    }
    Status s = reload_locked();
    if (!s.ok()) return s;
    if (!read_only() && seen_log_end_ != p.log_end) {
      // The files bear out another state than the one published: what the
      // reload found is published as an install.
      ExclusiveLock log_lock(log_mu_);
      return cut_and_install_locked();
    }
    return Status();
  }
}

bool Db::at_persist_cut_locked(uint64_t installs, const Published& p) {
  // Exactly one install since this view was taken, a persist's, cutting
  // the log where this view ends with the state it holds. A vacuum, a
  // repair, a cut taken back, two persists, or a persist that failed on
  // its way (no mark) all reload. A read-only Store keeps the log's
  // records in memory; a reload lets go of them.
  if (installs != p.install || seen_install_ == ~uint64_t{0} || seen_install_ + 2 != installs) {
    return false;
  }
  if (read_only() && store_->holds_logged()) return false;
  // Keys added since the load live beside the index's sorted array; once
  // they are many, the reload reads the array the persist merged them into.
  const RecordState& state = store_->state();
  if (state.index.added() > state.index.size() / 4) return false;
  PersistMark mark;
  if (!shared_->persist_mark(installs, &mark)) return false;
  return mark.cut_at == seen_log_end_ && mark.record_count == state.record_count &&
         mark.keys_end == state.keys_end && mark.vals_end == state.vals_end &&
         shared_->vacuums() == seen_vacuums_;
}

bool Db::installer_alive(uint64_t seen) const {
  // The counter moved: an installer is at work, or was a moment ago.
  if (shared_->install() != seen || (seen & 1) == 0) return true;
  // Odd and still: an install runs under the writer lock, so it can still
  // end only while a live thread holds that.
  return shared_->holder_alive();
}

bool Db::package_writer_attached() const {
  if (shared_ == nullptr) return false;
  for (const Attached& a : shared_->attached()) {
    if (a.writer) return true;
  }
  return false;
}

Status Db::read_frames_locked(uint64_t from, uint64_t to, uint64_t* end) {
  wal_entries_.clear();
  *end = from;
  if (to <= from) return Status();
  // Another process's last calls, mostly: copied from the log's mapping,
  // without a system call. A page the file does not hold (a persist cut it
  // meanwhile) sends the read to the file, which says how much there is.
  constexpr uint64_t kFromView = 64 << 10;
  const auto n = static_cast<size_t>(to - from);
  wal_bytes_.resize(n);
  if (n > kFromView || !wal_view_.read_guarded(from, n, wal_bytes_.data())) {
    Status s = read_exact_at(wal_reader_.get(), wal_bytes_.data(), n, from);
    if (!s.ok()) return s.code() != 0 ? s : Status();
  }
  decode_wal_views(wal_bytes_, from, &wal_entries_, end);
  return Status();
}

void Db::forget_read_frames_locked() {
  // What a long way behind read is not kept for the instance's life.
  constexpr size_t kKeptBytes = 1 << 20;
  if (wal_bytes_.capacity() > kKeptBytes) std::string().swap(wal_bytes_);
  if (wal_entries_.capacity() > kKeptBytes / sizeof(WalEntryView)) {
    std::vector<WalEntryView>().swap(wal_entries_);
  }
  wal_entries_.clear();
}

Status Db::reload_locked(bool salvage) {
  for (int tries = 0;; ++tries) {
    const uint64_t install = shared_ != nullptr ? shared_->install() : 0;
    const uint64_t commit = shared_ != nullptr ? shared_->commit() : 0;
    const uint64_t vacuums = shared_ != nullptr ? shared_->vacuums() : 0;
    std::unique_ptr<Store> store;
    OpenReport report;
    Status s;
    if (read_only()) {
      // While package writers are attached, the install counter tells a
      // load that raced an install; otherwise (no lock file, or a writer of
      // the low-level module, which installs at the gate) it waits at the gate.
      std::optional<LoadGate> gate;
      if (!package_writer_attached()) gate.emplace(LoadGate::for_loading(paths_.fd(), paths_.wal));
      StorePaths state_paths = paths_;
      bool interrupted = false;
      s = committed_vacuum(paths_, &state_paths, &interrupted);
      const Store::Mode mode = salvage ? Store::Mode::kSalvage : Store::Mode::kReadOnly;
      // A live writer may be writing past the log's published end: read to
      // it (read after the change counter, so it covers that change). A
      // holder that died wrote nothing more: its whole frames are read, as
      // the next writer's repair takes them up.
      WriterPolicy policy = WriterPolicy::reader();
      if (!gate && shared_ != nullptr && !shared_->holder_died())
        policy.log_limit = shared_->published().log_end;
      if (s.ok())
        s = Store::open(state_paths, mode, cache_size_, cache_bytes_, &store, &report, policy);
      report.vacuum_interrupted = interrupted;
      const bool raced =
          shared_ != nullptr && ((install & 1) != 0 || shared_->install() != install);
      if (raced && tries < kInstallTries && installer_alive(install)) {
        pause_briefly();
        continue;
      }
    } else {
      s = finish_interrupted_vacuum(paths_);
      if (!s.ok()) return store_damage(paths_.dir, s);
      s = Store::open(paths_, Store::Mode::kReadWrite, cache_size_, cache_bytes_, &store, &report,
                      policy_);
    }
    if (!s.ok()) return s;
    const bool first = store_ == nullptr;
    std::unique_ptr<Store> before = std::exchange(store_, std::move(store));
    // A vacuum renumbered the records: an iteration under way cannot go on.
    if (!first) reloaded(*before, vacuums != seen_vacuums_);
    if (first) report_ = report;
    seen_install_ = install;
    seen_vacuums_ = vacuums;
    seen_commit_.store(commit, std::memory_order_release);
    seen_log_end_ = report.log.whole_end;
    seen_log_framed_ = report.log.framed;
    zeros_from_ =
        report.log.framed && report.log.tail == WalTail::kZeros ? report.log.whole_end : UINT64_MAX;
    log_file_cut_.store(true, std::memory_order_relaxed);
    log_moved_.store(true, std::memory_order_relaxed);
    holding_ = true;  // a new Store holds appends as its policy says
    return Status();
  }
}

Status Db::repair_locked() {
  Status s = reload_locked();
  return s.ok() ? cut_and_install_locked() : s;
}

Status Db::cut_and_install_locked() {
  // What follows the last whole frame was never acknowledged: cut, so that
  // appends land behind whole frames.
  // Zeros after a frame are blocks reserved for the log: they stay.
  uint64_t length = 0;
  Status s = file_length(log_->fd(), &length);
  const bool reserved = length > seen_log_end_ && zeros_from_ == seen_log_end_;
  if (s.ok() && length != seen_log_end_ && !reserved) s = set_length(log_->fd(), seen_log_end_);
  if (s.ok()) s = log().resync(seen_log_end_, seen_log_framed_);
  if (!s.ok()) return s;
  // Published as an install: every other process reloads from the files.
  shared_->assert_held();
  if ((shared_->install() & 1) != 0) shared_->end_install();
  shared_->begin_install();
  shared_->end_install();
  publish_install_locked();
  return Status();
}

void Db::publish_install_locked() {
  seen_install_ = shared_->install();
  publish_locked();
}

void Db::publish_locked() {
  const RecordState& state = store_->state();
  Published p;
  p.record_count = state.record_count;
  p.keys_end = state.keys_end;
  p.vals_end = state.vals_end;
  p.log_end = log().end();
  p.install = seen_install_;
  seen_log_end_ = p.log_end;
  seen_log_framed_ = log().framed();
  shared_->assert_held();
  seen_commit_.store(shared_->publish(p), std::memory_order_release);
}

Status Db::open_shared(StorePaths paths, DirLock claim, const OpenOptions& options,
                       std::unique_ptr<Db>* out) {
  auto shared = std::make_unique<LockFile>();
  bool alone = false;
  // Both waits, for another opener's turn and for the writer lock, can be
  // given up.
  WaitCheck* const check = wait_check;
  Status s = LockFile::open_for_writing(paths.fd(), paths.dir, paths.mode, shared.get(), &alone);
  if (!s.ok()) return s;
  const std::string dir = paths.dir;
  std::unique_ptr<Db> db(new Db(std::move(paths), std::move(claim), nullptr, nullptr, OpenReport(),
                                options, /*writer=*/true));
  db->shared_ = std::move(shared);
  bool died = false;
  wait_check = check;
  s = db->shared_->lock(&died);
  if (!s.ok()) return s;
  {
    struct Unlock {
      LockFile& f;
      ~Unlock() { f.unlock(); }
    } unlock{*db->shared_};
    ExclusiveLock store_lock(db->store_mu_);
    ExclusiveLock log_lock(db->log_mu_);
    // With the writer lock held no persist runs: a snapshot.bin.tmp is what
    // one cut short left.
    remove_stale_pass_files(db->paths_);
    const Published p = db->shared_->published();
    // The files are loaded before the log is opened for appending: an open
    // refused for damage leaves them as they were.
    s = db->reload_locked();
    Fd wal_fd;
    if (s.ok()) {
      // Read-write, to be mapped; not O_APPEND: the file may run on past
      // the log's end, into blocks reserved for it.
      s = open_file(db->paths_.fd(), db->paths_.wal, O_RDWR | O_CREAT, &wal_fd, db->paths_.mode);
      if (!s.ok()) s = store_damage(dir, s);
    }
    uint64_t wal_length = 0;
    if (s.ok()) s = file_length(wal_fd.get(), &wal_length);
    if (s.ok()) {
      db->log_ = std::make_unique<LogWriter>(std::move(wal_fd), wal_length);
      db->log_->keep_length_at_roll_back();
      // Without the mapping, appends go by write(2).
      (void)db->tail_.map(db->log_->fd());
    }
    if (s.ok()) {
      // Another writer's published state is taken as it is when the files
      // bear it out; alone, after a holder died, or where they do not, the
      // files decide, and the others reload.
      // With no package writer attached, the low-level module may have
      // rewritten the files since (a vacuum can leave the same ends):
      // readers that loaded before must reload.
      db->shared_->clear_dead();
      const bool writers = db->shared_->other_writers() > 0;
      const RecordState& state = db->store_->state();
      // Zeros past the published end are blocks another writer reserved.
      const bool tail_agrees = wal_length == p.log_end ||
                               (wal_length > p.log_end && db->report_.log.tail == WalTail::kZeros);
      const bool agrees = db->seen_log_end_ == p.log_end && tail_agrees &&
                          state.record_count == p.record_count && state.keys_end == p.keys_end &&
                          state.vals_end == p.vals_end;
      if (!alone && !died && writers && agrees) {
        db->seen_install_ = p.install;
        db->seen_commit_.store(p.commit, std::memory_order_release);
        s = db->log().resync(p.log_end, db->seen_log_framed_);
      } else {
        s = db->cut_and_install_locked();
      }
    }
    if (died && s.ok()) db->shared_->recovered();
    // Without a snapshot, a replay's ends depend on the files' lengths: a
    // store shared from the start has one, so that every open agrees.
    if (s.ok() && !db->report_.snapshot_present) {
      s = db->persist_locked();
      if (s.ok()) db->publish_install_locked();
    }
    if (s.ok()) s = db->shared_->attach(/*writer=*/true);
  }
  if (!s.ok()) return s;
  if (options.durability == Durability::kSync) {
    s = sync_file(db->paths_.fd());
    if (s.ok()) s = sync_dir(std::filesystem::path(directory_path(dir)).parent_path());
    if (!s.ok()) return s;
  }
  *out = std::move(db);
  return Status();
}

void Db::Pending::set(std::string_view key, std::optional<std::string> value) {
  if (auto it = at.find(key); it != at.end()) {
    changes[it->second].second = std::move(value);
    return;
  }
  changes.emplace_back(std::string(key), std::move(value));
  try {
    at.emplace(changes.back().first, changes.size() - 1);
  } catch (...) {
    changes.pop_back();  // a change `at` cannot find would be committed twice
    throw;
  }
}

Status Db::begin_transaction() {
  Status s = writable();
  if (!s.ok()) return s;
  if (shared_ == nullptr) {
    return Status::Custom(ErrorKind::kUncategorized, "this store does not take transactions");
  }
  if (in_transaction()) {
    return Status::Custom(ErrorKind::kUncategorized, "a transaction of storage directory " +
                                                         quoted_dir(paths_.dir) +
                                                         " is already open on this thread");
  }
  // Counted before the lock is taken: from then on this thread needs the
  // interpreter lock back to return, and the other threads' calls must not
  // wait for the writer lock holding it.
  LongCall counted(&long_calls_);
  s = lock_writer();
  if (!s.ok()) return s;
  transaction_.emplace(std::move(counted));
  shared_->assert_held();
  shared_->set_long_hold(true);
  pending_.clear();
  transaction_here = this;
  return Status();
}

Status Db::finish_transaction(bool commit) {
  if (!in_transaction()) {
    return Status::Custom(ErrorKind::kUncategorized, "no transaction of storage directory " +
                                                         quoted_dir(paths_.dir) +
                                                         " is open on this thread");
  }
  Status s;
  try {
    if (commit) s = commit_pending();
  } catch (...) {
    pending_.clear();
    transaction_here = nullptr;
    shared_->set_long_hold(false);
    transaction_.reset();
    unlock_writer();
    throw;
  }
  pending_.clear();
  transaction_here = nullptr;
  shared_->set_long_hold(false);
  transaction_.reset();
  unlock_writer();
  return s;
}

bool Db::visible_locked(std::string_view key) {
  if (const std::optional<std::string>* change = pending_.find(key)) return change->has_value();
  return store_->names(key);
}

Status Db::pending_delete(std::span<const std::string_view> keys, uint64_t* deleted) {
  *deleted = 0;
  SharedLock lock(store_mu_);
  for (std::string_view key : keys) {
    if (visible_locked(key)) ++*deleted;
    pending_.set(key, std::nullopt);
  }
  return Status();
}

Status Db::commit_pending() {
  ChangeSet changes;
  for (auto& [key, value] : pending_.changes) {
    if (value) {
      changes.puts.add(key, *value);
    } else {
      changes.deletes.push_back(key);
    }
  }
  ExclusiveLock store_lock(store_mu_);
  Status room = room_for_batch(store_->state(), changes.puts.size());
  if (!room.ok()) return room;
  ExclusiveLock log_lock(log_mu_);
  std::vector<std::string_view> present;
  for (const std::string& key : changes.deletes) {
    if (store_->names(key)) present.push_back(key);
  }
  if (changes.puts.size() == 0 && present.empty()) return Status();
  return put_batch_locked(changes.puts, present);
}

Status Db::look_for_lock_file() {
  // One fstatat per call, and only while there is none.
  struct stat st;
  if (::fstatat(paths_.fd(), std::string(kLockFile).c_str(), &st, 0) != 0 ||
      st.st_size < static_cast<off_t>(LockFile::kSize)) {
    return Status();
  }
  ExclusiveLock lock(store_mu_);
  // Another thread took it up after this call began: its reload is as new.
  if (shared_ != nullptr) return Status();
  auto shared = std::make_unique<LockFile>();
  bool found = false;
  Status s = LockFile::open_for_reading(paths_.fd(), paths_.dir, shared.get(), &found);
  if (!s.ok() || !found) return s;
  seen_install_ = ~uint64_t{0};  // a reload that fails is tried again
  shared_ = std::move(shared);
  lock_file_awaited_.store(false, std::memory_order_relaxed);
  // The files as the writers left them. Whether a vacuum renumbered the
  // records meanwhile cannot be told: an iteration under way ends.
  changed();
  return reload_locked();
}

std::vector<Attached> Db::attached() const {
  return shared_ != nullptr ? shared_->attached() : std::vector<Attached>();
}

}  // namespace corvid
