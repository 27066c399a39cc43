// Persisting a writer's store: the snapshot written through a temporary
// file and a rename, then the log emptied, in an order that leaves the
// files consistent at every step a crash could interrupt.
#include <fcntl.h>

#include <new>
#include <optional>

#include "format/buffered_writer.h"
#include "format/file_util.h"
#include "format/snapshot.h"
#include "store/crash_point.h"
#include "store/db.h"
#include "store/removed_unless_kept.h"
#include "store/two_threads.h"

namespace corvid {

Status Db::close() {
  if (log_ == nullptr || !usable().ok()) return Status();
  // No automatic pass runs beside the close, or after it.
  maintenance_.stop(true);
  Status s = close_now();
  // A failed pass that no call reported is reported here, not lost.
  if (s.ok() && auto_error_unseen_.load(std::memory_order_relaxed)) s = take_auto_error();
  return s;
}

Status Db::close_now() {
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  // The last writer to leave persists: while others write on, a persist
  // at each close would only make them reload.
  if (shared_ != nullptr && shared_->other_writers() > 0) return Status();
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  Status s = log().flush();
  if (!s.ok() || store_->vacuum_unfinished()) return s;
  if (log().end() != 0) {
    s = persist_locked();
    if (shared_ != nullptr) publish_install_locked();
  }
  // Blocks writers reserved past the data files' ends (data_files.h) are
  // given back once no writer is left to use them: the snapshot names the
  // ends. A cut that fails leaves zeros nothing names, and loses nothing.
  if (s.ok() && shared_ != nullptr) (void)store_->cut_data_files();
  return s;
}

Status Db::persist() {
  Status s = writable();
  return s.ok() ? persist_now() : s;
}

namespace {

// Below this much log, the data files have too little unsynced to be worth
// a pass of their own.
constexpr uint64_t kSyncAheadLeast = 1 << 20;

}  // namespace

void Db::sync_data_ahead(uint64_t min_log) {
  DataFileIds ids;
  {
    SharedLock store_lock(store_mu_);
    ExclusiveLock log_lock(log_mu_);
    const uint64_t log_end = log().end();
    // A log half as long again as the persist's threshold (a batch, say) is
    // emptied at once: writers going on beside a long sync would take the
    // live bytes down while the log, and the disk, stay as they are.
    if (log_end < kSyncAheadLeast || (min_log > 0 && log_end >= min_log + min_log / 2)) return;
    if (!store_->data_file_ids(&ids).ok()) return;
  }
  DataFiles::sync_ahead(paths_.data, ids);
}

Status Db::persist_now(uint64_t min_log, uint64_t* emptied) {
  Status s;
  LongCall long_call(&long_calls_);
  // Writers wait for the syncs under the writer lock: most of the bytes they
  // force were written long before, and go out here, beside the writers.
  if (persist_syncs()) sync_data_ahead(min_log);
  IndexPairs merged;
  uint64_t seen = 0;
  uint64_t seen_commit = 0;
  Fd replaced;
  {
    WriteLock write_lock(*this);
    if (!write_lock.status().ok()) return write_lock.status();
    {
      SharedLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      if (store_->vacuum_unfinished()) return unfinished_vacuum();
      if (log().end() < min_log) return Status();
      if (emptied != nullptr) *emptied = log().end();
      seen = changes();
      s = persist_locked(&merged, &replaced);
    }
    // Published even when it failed: the log may have been emptied.
    if (shared_ != nullptr) {
      ExclusiveLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      publish_install_locked();
    }
    seen_commit = seen_commit_.load(std::memory_order_acquire);
  }
  replaced.reset();
  // The index the snapshot was written from, sorted, replaces the one in
  // use unless a change came first. It is built outside the locks, so that
  // readers wait only for the swap; short of memory, the old one stays.
  if (s.ok() && !merged.empty()) {
    KeyIndex sorted;
    try {
      sorted.load(std::move(merged), run_on_two_threads);
    } catch (const std::bad_alloc&) {
      return s;
    }
    ExclusiveLock store_lock(store_mu_);
    // What other processes wrote since was taken up without counting as a
    // change here: their commits tell it.
    if (changes() == seen && seen_commit_.load(std::memory_order_acquire) == seen_commit) {
      store_->adopt_index(std::move(sorted));
    }
  }
  return s;
}

Status Db::persist_locked(IndexPairs* merged, Fd* replaced) {
  const std::string tmp_path = temp_copy(paths_.snapshot);
  const bool sync = persist_syncs();
  // A persist that fails before its rename leaves no snapshot.bin.tmp.
  RemovedUnlessKept tmp(paths_.fd(), {tmp_path});
  IndexPairs sorted;  // empty when the index is one sorted array already
  {
    // The snapshot counts every record: each must be in the files before
    // the log that also holds it is emptied.
    Status s = store_->write_held();
    if (!s.ok()) return s;
    Fd fd;
    s = create_fresh(paths_.fd(), tmp_path, paths_.snapshot, paths_.mode, &fd);
    if (!s.ok()) return s;
    BufferedWriter out(std::move(fd), kSnapshotWriteBuffer);
    s = write_snapshot(out, store_->state(), store_->state().index.in_order(&sorted));
    if (s.ok()) s = out.flush();
    // On its way to the disk while the data files are forced out.
    if (s.ok() && sync) start_writeback(out.fd());
    if (!s.ok()) {
      out.discard();
      return s;
    }
    // Once the log is emptied, the snapshot and the data files hold the
    // only copy of its records.
    if (sync) s = store_->sync_files();
    if (s.ok() && sync) s = sync_file(out.fd());
    if (!s.ok()) return s;
  }
  // Every entry the snapshot covers reaches the log before the snapshot is
  // installed, and the log is emptied only once nothing of it is pending: a
  // crash at any step reopens to the state before persist or at it, and no
  // torn tail of an old entry lands at the start of the emptied log.
  Status s = log().flush();
  if (!s.ok()) return s;
  // Readers of a shared store watch the install counter instead of waiting
  // at the gate, which any user who may read the log could hold.
  std::optional<LoadGate> gate;
  if (shared_ == nullptr) gate.emplace(LoadGate::for_installing(log().fd()));
  struct Installing {
    LockFile* shared;
    explicit Installing(LockFile* f) : shared(f) {
      if (shared != nullptr) {
        shared->assert_held();
        shared->begin_install();
      }
    }
    ~Installing() {
      if (shared != nullptr) {
        shared->assert_held();
        shared->end_install();
      }
    }
  } installing(shared_.get());
  // Held open, the snapshot being replaced gives its blocks back at the
  // caller's close, not at the rename: where the file system discards them
  // at once, that is a wait of milliseconds a piece.
  if (replaced != nullptr) {
    *replaced = Fd(::openat(paths_.fd(), paths_.snapshot.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  s = rename_file(paths_.fd(), tmp_path, paths_.snapshot);
  if (!s.ok()) return s;
  tmp.keep();
  crash_point("persist-renamed");
  if (sync) s = sync_file(paths_.fd());
  const uint64_t cut_at = log().end();
  if (s.ok()) s = log().empty_file();
  if (s.ok() && durability_ == Durability::kSync) s = sync_file(log().fd());
  // Another process that had taken up the log to where it was cut holds
  // the snapshot's state already: it moves to the new log, no reload.
  if (s.ok() && shared_ != nullptr) {
    const RecordState& state = store_->state();
    shared_->assert_held();
    shared_->mark_persist(
        {shared_->install() + 1, cut_at, state.record_count, state.keys_end, state.vals_end});
  }
  if (s.ok() && merged != nullptr) *merged = std::move(sorted);
  return s;
}

}  // namespace corvid
