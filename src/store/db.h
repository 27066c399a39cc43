// One open storage directory as the front ends see it: the Store behind the
// store lock and, for a writer, the log writer behind the log lock and the
// directory's writer lock. Every method checks that it runs in the process
// that opened the store, takes the locks it needs, and releases them on
// every way out, failures included.
//
// Lock order, the same in every operation: the store lock, then the log
// lock, then the load gate on wal.bin (load_gate.h). A put or a delete holds
// the store lock exclusively while it logs and applies the change, so the
// log's order is the order of the changes. Persist holds the store lock in
// shared mode from the snapshot's first byte until the log is emptied: no
// change can land between what the snapshot covers and what the emptied log
// would have kept.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/file_names.h"
#include "format/log_frame.h"
#include "format/log_writer.h"
#include "format/status.h"
#include "store/batch.h"
#include "store/dir_lock.h"
#include "store/file_view.h"
#include "store/load_gate.h"
#include "store/lock_file.h"
#include "store/log_tail.h"
#include "store/long_calls.h"
#include "store/maintenance.h"
#include "store/mutex.h"
#include "store/options.h"
#include "store/release_thread.h"
#include "store/store.h"

namespace corvid {

inline constexpr uint64_t kMaxLength = UINT32_MAX;

// A row holds 32-bit lengths: longer keys or values are refused (kLengthLimit).
Status check_put_lengths(uint64_t key_len, uint64_t value_len);

// kCapacityOverflow when the record table cannot take n more records.
Status room_for_batch(const RecordState& state, uint64_t n);

// Adds every record of `batch` to `frame` as a put.
void add_puts(FrameBuilder* frame, const PutBatch& batch);

// The automatic passes of one kind (db_auto.cc): how many did their work,
// and the last that did.
struct AutoRun {
  uint64_t runs = 0;
  int64_t last_at_ns = 0;   // wall clock at its start; 0 when none ran
  uint64_t last_ns = 0;     // how long it took
  uint64_t last_freed = 0;  // bytes it gave back on disk
};

struct AutoStats {
  AutoRun vacuum, persist;
  unsigned running = kAutoNone;  // AutoWork of the pass under way
  uint64_t iterations_open = 0;  // an automatic vacuum waits for these
  std::string last_error;        // of the last pass that failed; empty when none did
  int64_t last_error_at_ns = 0;
};

// The file in a store's directory where a writer's passes leave what they
// did, for a process other than the writer (`corvid stat`): lines of
// "running WORK", "vacuum|persist RUNS AT_NS NS FREED", "error AT_NS TEXT",
// "pid PID". Informational only: a file that does not parse is ignored.
inline constexpr char kAutoRunFile[] = "autorun";
std::string format_auto_stats(const AutoStats& a, long pid);
// What `text` says; false when it is not such a file.
bool parse_auto_stats(std::string_view text, AutoStats* out, long* pid);
// Removes what a pass cut short (by a kill, or by the interpreter's exit)
// left in the directory: a persist's snapshot.bin.tmp and the records of
// processes no longer alive. Regular files of those names only, never
// through a link. For a writer holding the writer lock of every process:
// no persist can be under way.
void remove_stale_pass_files(const StorePaths& paths);

// Opens `dir` as a store to read: a directory holding at least one of a
// store's files.
Status open_store_directory(const std::string& dir, StorePaths* out);

class Db {
 public:
  // Creates or opens the directory at `path` for writing, claiming it for
  // this process. Operating-system failures come back as a Status (another
  // process's claim as kWouldBlock); failures with no error path panic.
  // What is fixed for the instance's life -- the cache, the durability, the
  // files' mode and the writer's policy -- is in `options` (options.h).
  static Status open(std::string path, const OpenOptions& options, std::unique_ptr<Db>* out);
  // Opens the store at `path` without changing anything on disk and without
  // a claim: it may run beside a live writer, and sees the files as they
  // were between two of the writer's installs (load_gate.h). A directory
  // that holds no store is refused, and so is a damaged one unless
  // `salvage`: then what the files bear out is opened, and report() says
  // what they do not. The cache's values take at most `cache_bytes`.
  static Status open_read_only(std::string path, uint64_t cache_size, std::unique_ptr<Db>* out,
                               bool salvage = false, uint64_t cache_bytes = UINT64_MAX);

  // Releases the Store, then writes out the log's buffer, then the claim.
  // In a process forked from the one that opened it, writes nothing.
  ~Db();

  // Refuses a key or value longer than a row can describe (kLengthLimit),
  // before anything is logged.
  Status set_bytes(std::string_view key, std::string value) EXCLUDES(store_mu_, log_mu_);
  Status delete_key(std::string_view key, bool* found) EXCLUDES(store_mu_, log_mu_);

  // Puts every record of `batch` under one lock: the log entries first,
  // then one write to each data file. Fails as a whole, leaving nothing.
  Status put_many(const PutBatch& batch) EXCLUDES(store_mu_, log_mu_);
  // Deletes the keys that have a record, logging only those; *deleted
  // counts them.
  Status delete_many(std::span<const std::string_view> keys, uint64_t* deleted)
      EXCLUDES(store_mu_, log_mu_);
  // Deletes the last record written and hands out its key and value.
  Status pop_last(std::string* key, std::string* value, bool* found) EXCLUDES(store_mu_, log_mu_);
  // Deletes every record; *removed counts them.
  Status clear(uint64_t* removed) EXCLUDES(store_mu_, log_mu_);

  // Whether `key` has a record, without reading its value or touching the cache.
  Status contains(std::string_view key, bool* found) EXCLUDES(store_mu_);
  // Iteration (db_scan.cc). begin_scan() catches up with other processes
  // and takes the live ids and the counters into *cursor; the iteration is
  // counted open until end_scan(). Each step checks scan_ends(); scan()
  // reads the next chunk from RecordId `from` on. Neither catches up: what
  // other processes change reaches an iteration through this process's
  // other calls, which do. restart_scan() takes *cursor anew, for an
  // iteration that has yielded nothing yet.
  Status begin_scan(ScanCursor* cursor) EXCLUDES(store_mu_, log_mu_);
  void restart_scan(ScanCursor* cursor) EXCLUDES(store_mu_);
  void end_scan() { iterations_open_.fetch_sub(1, std::memory_order_acq_rel); }
  // Why an iteration begun with `cursor` cannot go on: kSizeChanged when a
  // key was added or removed since, kRenumbered after a vacuum; else kNone.
  enum class ScanEnd : uint8_t { kNone, kSizeChanged, kRenumbered };
  ScanEnd scan_ends(const ScanCursor& cursor) const {
    if (renumberings_.load(std::memory_order_acquire) != cursor.renumberings) {
      return ScanEnd::kRenumbered;
    }
    if (key_set_changes_.load(std::memory_order_acquire) != cursor.key_sets) {
      return ScanEnd::kSizeChanged;
    }
    return ScanEnd::kNone;
  }
  // The next chunk of `cursor`'s walk from `from` on, unless *end says why
  // the iteration cannot go on.
  Status scan(const ScanCursor& cursor, uint32_t from, const ScanLimits& limits, ScanChunk* out,
              ScanEnd* end) EXCLUDES(store_mu_, log_mu_);
  // For a value a chunk read at RecordId `id`: when the key has another
  // record now, *value becomes its value; *found is false when it has none.
  Status refresh(std::string_view key, uint32_t id, std::string* value, bool* found)
      EXCLUDES(store_mu_);
  // The iterations open: an automatic vacuum waits for none to be.
  uint64_t iterations_open() const { return iterations_open_.load(std::memory_order_acquire); }
  // Removes `key` and hands out its value, under one lock; *found is false
  // when it had none.
  Status take(std::string_view key, std::string* value, bool* found) EXCLUDES(store_mu_, log_mu_);
  // Stores `value` under `key` unless it has one, under one lock; *current
  // is then the value the key has.
  Status set_default(std::string_view key, std::string value, std::string* current)
      EXCLUDES(store_mu_, log_mu_);

  // What the automatic passes did, and whether one runs.
  AutoStats auto_stats() const;
  // Counts every change that moves records: puts, deletes and vacuums, here
  // or taken up from other processes.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  // Whether a call that holds the store for long (persist, vacuum, a batch,
  // a scan, a transaction, here or in another process) is running or
  // waiting: a front end then waits for the store without blocking its
  // other threads (long_calls.h).
  bool long_call_running() const {
    return long_calls_.running() || (shared_ != nullptr && shared_->long_hold());
  }

  // A transaction: begin_transaction() takes the writer lock of every
  // process for the calling thread and brings the store up to date. The
  // thread's writes then wait in the transaction, and its reads see them
  // (iteration excepted: it walks the store as the transaction found it);
  // other threads and processes see none of them until the commit.
  // finish_transaction() commits them as one unit, all of it or none, when
  // asked, and lets the lock go either way.
  Status begin_transaction() EXCLUDES(store_mu_, log_mu_) NO_THREAD_SAFETY_ANALYSIS;
  Status finish_transaction(bool commit) EXCLUDES(store_mu_, log_mu_) NO_THREAD_SAFETY_ANALYSIS;
  bool in_transaction() const { return transaction_here == this; }
  // The processes that have the store open through the lock file.
  std::vector<Attached> attached() const;

  // Calls use(value or nullptr) with the store lock held.
  template <class F>
  Status get(std::string_view key, F&& use) EXCLUDES(store_mu_);
  // Looks up every key under one lock, calling each(i, value or nullptr) in order.
  template <class F>
  Status get_many(const std::vector<std::string>& keys, F&& each) EXCLUDES(store_mu_);
  // Calls f(key, value) for every live record in RecordId order; without
  // `values`, the values are not read and f's is empty.
  template <class F>
  Status for_each_live(F&& f, bool values = true) EXCLUDES(store_mu_);

  // See Store::salvage.
  Status salvage(const std::function<void(const std::string&, const std::string&)>& keep,
                 const std::function<void(uint32_t, const char*)>& lose) EXCLUDES(store_mu_);

  Status keys(std::vector<std::string>* out) EXCLUDES(store_mu_);
  Status len(uint64_t* out) EXCLUDES(store_mu_);
  Status stats(StoreStats* out) EXCLUDES(store_mu_);
  Status clear_cache() EXCLUDES(store_mu_);
  Status cache_stats(uint64_t* entries, uint64_t* capacity) EXCLUDES(store_mu_);

  // Writes snapshot.bin through snapshot.bin.tmp and a rename, then empties
  // the log. Operating-system failures come back as a Status.
  Status persist() EXCLUDES(store_mu_, log_mu_);
  // Rewrites the data files without garbage (vacuum.cc).
  Status vacuum() EXCLUDES(store_mu_, log_mu_);
  // Writes a compacted copy of the store, as it stands after the last call
  // that finished, into `dest`, a new or empty directory (db_backup.cc).
  // Writers wait only while the moment is taken. *records, when given,
  // counts the records copied.
  Status backup(const std::string& dest, uint64_t* records = nullptr) EXCLUDES(store_mu_, log_mu_);

  // Writes out the log's buffer, as releasing the instance does, and says
  // whether that worked: entries that cannot be written out at release are
  // lost, which a front end reports. In a forked child it writes nothing.
  Status flush_log() EXCLUDES(log_mu_);
  // As flush_log(), for a caller who asks: in a forked child it fails, as
  // every other call does, and writes nothing.
  Status flush() EXCLUDES(log_mu_) {
    Status s = usable();
    return s.ok() ? flush_log() : s;
  }
  // Before a release: writes out the log and persists when the log holds
  // anything, so that the next open has nothing to replay.
  Status close() EXCLUDES(store_mu_, log_mu_);

  // Ends the automatic passes' thread once its pass is done; the wait asks
  // the caller's wait_check (Ctrl-C) and throws WaitGivenUp when it gives up.
  void stop_maintenance() { maintenance_.stop(true); }

  const std::string& directory() const { return paths_.dir; }
  Durability durability() const { return durability_; }
  bool read_only() const { return !writer_; }
  const OpenReport& report() const { return report_; }

 private:
  Db(StorePaths paths, DirLock claim, std::unique_ptr<Store> store, std::unique_ptr<LogWriter> log,
     OpenReport report, const OpenOptions& options, bool writer);
  // The package's writer open: the directory shared with other processes.
  static Status open_shared(StorePaths paths, DirLock claim, const OpenOptions& options,
                            std::unique_ptr<Db>* out) NO_THREAD_SAFETY_ANALYSIS;

  // Empties the log's file as it is destroyed, then lets readers in: the
  // end of a vacuum, whose snapshot already reflects every entry: should
  // the process end before the cut, the next open replays them onto that
  // snapshot, to the same contents (the entries come back as garbage).
  // Until it is done it counts as a long call, so that a call waiting for
  // it in log() does not block the front end's other threads.
  class LogCut {
   public:
    LogCut(int fd, LoadGate gate, int* error, LongCalls* long_calls)
        : fd_(fd), gate_(std::move(gate)), error_(error), long_call_(long_calls) {}
    LogCut(LogCut&& other) noexcept = default;
    ~LogCut();

   private:
    int fd_;  // not owned
    LoadGate gate_;
    int* error_;  // receives 0 or the cut's errno
    LongCall long_call_;
  };

  // Makes the entries appended since `mark` as durable as durability_ asks;
  // when `appended` failed, or that fails, takes them back out.
  Status settle_log(uint64_t mark, Status appended) REQUIRES(store_mu_, log_mu_);
  // Takes the entries after `mark` back out of the log, durably at kSync.
  void roll_back(uint64_t mark) REQUIRES(store_mu_, log_mu_);
  // After the log writer cut the file outside an install (an append taken
  // back where zeros could not be), when others share it: see db_log.cc.
  void publish_cut_locked(uint64_t cuts_before) REQUIRES(store_mu_, log_mu_);
  // Appends one whole frame: through the log's mapped tail where a frame
  // precedes it, else by the log writer.
  Status append_frame(std::string_view frame) REQUIRES(store_mu_, log_mu_);
  // The log writer, once an emptying of its file left to a thread is done:
  // every use of the log goes through here.
  LogWriter& log() REQUIRES(log_mu_) {
    if (log_cut_.running()) finish_cut();
    return *log_;
  }
  // Waits for the cut and brings the writer's view of the log in line.
  void finish_cut() REQUIRES(log_mu_);
  // Empties the log after a vacuum, `gate` held until it is empty.
  // Emptying a long log hands its pages back to the system, milliseconds
  // for 10^5 entries: a policy that releases on a thread leaves that to
  // one, which the next use of the log waits for.
  Status empty_log(LoadGate gate) REQUIRES(store_mu_, log_mu_);
  // Logs and applies a put with both locks held.
  Status put_locked(std::string_view key, std::string value) REQUIRES(store_mu_, log_mu_);
  // Logs `puts`, and deletes of `deletes` (other keys, each with a record;
  // only where the policy frames), as one frame, and applies them.
  Status put_batch_locked(const PutBatch& puts, std::span<const std::string_view> deletes = {})
      REQUIRES(store_mu_, log_mu_);
  // Logs a delete of each of `keys`, which all have a record: as one frame
  // when the policy frames, and with the puts of `frame` before them.
  Status log_deletes(std::span<const std::string_view> keys) REQUIRES(store_mu_, log_mu_);
  // Where the next frame's records go: the ends of the store.
  FramePlace next_place() const REQUIRES_SHARED(store_mu_) {
    const RecordState& state = store_->state();
    return {state.record_count, state.keys_end, state.vals_end};
  }

  // Sharing the directory with other processes (processes.md). Every call
  // compares the lock file's change counter with the one it last saw (one
  // load) and catches up when they differ.
  Status follow() EXCLUDES(store_mu_, log_mu_) {
    LockFile* const shared = shared_.get();
    if (shared == nullptr) {
      return lock_file_awaited_.load(std::memory_order_relaxed) ? look_for_lock_file() : Status();
    }
    if (shared->commit() == seen_commit_.load(std::memory_order_acquire)) return Status();
    return catch_up(false);
  }
  // A reader of a store that had no lock file at its open: takes up one a
  // writer of the package has made since, and reloads (db_shared.cc).
  Status look_for_lock_file() EXCLUDES(store_mu_, log_mu_);
  // Takes up what other processes published since this one last looked:
  // the frames they logged, or, after an install, the files anew. Without
  // the writer lock, a writer's instance that must reload takes it.
  Status catch_up(bool writer_locked) EXCLUDES(store_mu_, log_mu_);
  Status catch_up_locked(bool writer_locked, bool* need_writer_lock) REQUIRES(store_mu_);
  // Whether the one install since this view was taken is a persist that
  // cut the log where the view ends, leaving the Store as it is.
  bool at_persist_cut_locked(uint64_t installs, const Published& p) REQUIRES(store_mu_);
  // Reopens the Store from the files, as they stand.
  Status reload_locked(bool salvage = false) REQUIRES(store_mu_);
  // Decodes the whole frames in [from, to) of the log into wal_entries_,
  // views into wal_bytes_.
  Status read_frames_locked(uint64_t from, uint64_t to, uint64_t* end) REQUIRES(store_mu_);
  // Lets go of what they took up, keeping the room of a usual read.
  void forget_read_frames_locked() REQUIRES(store_mu_);
  bool package_writer_attached() const;
  // Whether an install the counter shows under way (odd, as `seen` was)
  // may still end: not once every writer that could be making it is gone.
  bool installer_alive(uint64_t seen) const;
  // After a change: the ends and the log's end published for the others.
  void publish_locked() REQUIRES(store_mu_, log_mu_);
  // The same after an install (persist, vacuum, repair) this process made.
  void publish_install_locked() REQUIRES(store_mu_, log_mu_);
  // Takes the writer lock of the directory for this thread, repairing what
  // a holder that died left, and catches up. Fails for a thread that holds
  // it in a transaction.
  Status lock_writer() EXCLUDES(store_mu_, log_mu_) NO_THREAD_SAFETY_ANALYSIS;
  void unlock_writer() NO_THREAD_SAFETY_ANALYSIS;
  // A holder died, or the published state is not what the files bear out:
  // reloads from the files, cuts the log's torn tail and publishes the
  // result as an install, so that every other process reloads.
  Status repair_locked() REQUIRES(store_mu_, log_mu_);
  // The second half of that, after the load.
  Status cut_and_install_locked() REQUIRES(store_mu_, log_mu_);
  class WriteLock;

  // A transaction's writes, in the order of each key's first one: a value,
  // or none for a delete. Only the transaction's thread touches it.
  // A deque, so that a change never moves once added: `at` looks keys up
  // through views of them, and a put in a transaction allocates only its key.
  struct Pending {
    std::deque<std::pair<std::string, std::optional<std::string>>> changes;
    boost::unordered_flat_map<std::string_view, size_t, std::hash<std::string_view>> at;
    void set(std::string_view key, std::optional<std::string> value);
    // The key's change, or null when the transaction has none.
    const std::optional<std::string>* find(std::string_view key) const {
      auto it = at.find(key);
      return it == at.end() ? nullptr : &changes[it->second].second;
    }
    void clear() {
      changes.clear();
      at.clear();
    }
  };
  // Whether `key` has a value as the transaction sees it.
  bool visible_locked(std::string_view key) REQUIRES_SHARED(store_mu_);
  // The calls of a thread inside a transaction.
  Status pending_delete(std::span<const std::string_view> keys, uint64_t* deleted)
      EXCLUDES(store_mu_);
  Status commit_pending() EXCLUDES(store_mu_, log_mu_);
  // Logs and applies deletes of those of `keys` that have a record.
  Status delete_present_locked(std::span<const std::string_view> keys, uint64_t* deleted)
      REQUIRES(store_mu_, log_mu_);
  // Writes the snapshot and empties the log. *merged, when given, receives
  // the index in hash order if it was not one sorted array already;
  // *replaced, when given, the snapshot it replaced, still open, for the
  // caller to close once it lets the writer lock go.
  Status persist_locked(IndexPairs* merged = nullptr, Fd* replaced = nullptr)
      REQUIRES_SHARED(store_mu_) REQUIRES(log_mu_);
  // After a change to the Store: counted, and apart when it changed the set of keys.
  void changed() REQUIRES(store_mu_) {
    if (const uint64_t n = store_->take_key_set_changes()) {
      key_set_changes_.fetch_add(n, std::memory_order_acq_rel);
    }
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The same for a Store loaded anew (`before` the one it replaces): the key
  // set is compared only while an iteration may care.
  void reloaded(const Store& before, bool renumbered) REQUIRES(store_mu_);

  // close(), once the automatic passes are stopped.
  Status close_now() EXCLUDES(store_mu_, log_mu_);
  // The vacuum, with the writer lock held.
  Status vacuum_locked() REQUIRES(store_mu_, log_mu_);
  // The persist, without the checks of a caller's call. Skipped when the
  // log holds less than `min_log` bytes; *emptied receives what it held.
  Status persist_now(uint64_t min_log = 0, uint64_t* emptied = nullptr)
      EXCLUDES(store_mu_, log_mu_);
  // Whether a persist forces its files to the disk before it empties the log.
  bool persist_syncs() const {
    return durability_ == Durability::kSync ||
           policy_.persist_sync == WriterPolicy::PersistSync::kAlways;
  }
  // Before a persist takes the writer lock: the data files' bytes so far
  // forced out, when the log says there are enough of them to matter and
  // it is not far past `min_log`, the persist's threshold.
  void sync_data_ahead(uint64_t min_log) EXCLUDES(store_mu_, log_mu_);

  // The automatic passes (db_auto.cc). After every change, with its locks
  // held: whether one is due, by comparing what the state keeps anyway
  // with the thresholds below -- the rest happens on the thread.
  void note_change_locked() REQUIRES(store_mu_, log_mu_) {
    const RecordState& st = store_->state();
    const uint64_t files = st.keys_end + st.vals_end;
    if (files >= vacuum_check_bytes_ || files < vacuum_armed_files_ ||
        st.index.size() < vacuum_check_live_below_ || log().end() >= persist_check_) {
      ask_maintenance_locked();
    }
  }
  void ask_maintenance_locked() REQUIRES(store_mu_, log_mu_);
  // The thread's work: the passes of `work`, whose outcome is kept.
  void run_maintenance(unsigned work) EXCLUDES(store_mu_, log_mu_);
  // The passes of `work` on a writer that holds every lock, once what it
  // asked of the thread is far overdue (the thread never got the lock).
  void run_passes_here(unsigned work) REQUIRES(store_mu_, log_mu_);
  // Keeps a pass's outcome for stats and, failed, for the next call
  // (unless `error_kept`: keep_auto_error() had it already).
  void record_pass(unsigned kind, int64_t start_ns, uint64_t took_ns, bool did, uint64_t freed,
                   const Status& s, bool error_kept = false);
  // Keeps a failed pass's error for stats and the next call.
  void keep_auto_error(unsigned kind, const Status& s);
  void keep_auto_error_locked(unsigned kind, const Status& s, int64_t at_ns);  // auto_mu_ held
  // The thread's vacuum; a failure it returns is kept already.
  Status auto_vacuum(uint64_t* freed, bool* did) EXCLUDES(store_mu_, log_mu_);
  Status auto_vacuum_locked(uint64_t* freed, bool* did) REQUIRES(store_mu_, log_mu_);
  Status auto_persist_locked(uint64_t* freed, bool* did) REQUIRES(store_mu_, log_mu_);
  Status auto_persist(uint64_t* freed, bool* did) EXCLUDES(store_mu_, log_mu_);
  // Sets when the next vacuum check comes: after as many bytes as could
  // bring `garbage` of `files` to the policy's threshold, or as many deletes.
  void arm_vacuum_locked(uint64_t garbage, uint64_t files) REQUIRES(store_mu_);
  void arm_persist_locked() REQUIRES(log_mu_);
  void rearm_after_failure_locked(unsigned kind) REQUIRES(store_mu_, log_mu_);
  // Writes auto_stats() to kAutoRunFile, whole or not at all, the pass
  // shown as under way or done.
  void publish_auto_stats(bool running) const;
  // The error of a failed pass that no call has reported yet, as the next
  // call of a writer reports it.
  Status take_auto_error() const;

  // Fails for a writer in a process forked from the one that opened it; a
  // read-only instance only reads, and may go on in the child.
  Status usable() const {
    if (generation_ == fork_generation() || !writer_) return Status();
    return forked();
  }
  Status forked() const;
  Status unfinished_vacuum() const;
  // As usable(), and fails for a read-only open.
  Status writable() const;

  const StorePaths paths_;
  OpenReport report_;  // set at open
  const pid_t owner_pid_;
  const uint64_t generation_;
  const Durability durability_;
  const WriterPolicy::Release release_;
  const bool framed_;  // the log takes frames (options.h)
  const bool writer_;
  std::atomic<uint64_t> changes_{0};  // see changes()
  // Of those, the changes to the set of keys, and the vacuums that
  // renumbered the records; and the iterations open (db_scan.cc).
  std::atomic<uint64_t> key_set_changes_{0};
  std::atomic<uint64_t> renumberings_{0};
  std::atomic<uint64_t> iterations_open_{0};
  mutable LongCalls long_calls_;

  // Members are released in reverse order: the Store first, then the
  // emptying of the log, then the log (which writes out its buffer), then
  // the claim on the directory.
  DirLock claim_;
  // Guards the log writer, its file and the emptying of it left to a thread.
  Mutex log_mu_ ACQUIRED_AFTER(store_mu_);
  // Null when read-only, and in a shared writer's open until the files are loaded.
  std::unique_ptr<LogWriter> log_ PT_GUARDED_BY(log_mu_);
  // The emptying of the log left to a thread, pending while it runs, and
  // its outcome, written by that thread before its join.
  int log_cut_error_ GUARDED_BY(log_mu_) = 0;
  ReleaseThread<LogCut> log_cut_ GUARDED_BY(log_mu_);
  // A shared log's tail, mapped for writing (log_tail.h); unmapped before
  // the log's file is closed.
  LogTail tail_ GUARDED_BY(log_mu_);
  FrameBuilder frame_ GUARDED_BY(log_mu_);  // reused by every framed change
  // Guards the Store: shared for reads that change nothing, exclusive for
  // the rest (lookups move the cache's recency).
  SharedMutex store_mu_;
  std::unique_ptr<Store> store_ PT_GUARDED_BY(store_mu_);

  // The lock file, for a store shared with other processes; else null.
  // Its writer lock comes after write_mu_ and before store_mu_.
  LockFileRef shared_;
  // Set for a reader that found no lock file at its open: each call looks
  // for one until it is there.
  std::atomic<bool> lock_file_awaited_{false};
  // Serialises this process's writers, before the lock file's writer lock.
  Mutex write_mu_;
  const uint64_t cache_size_;
  const uint64_t cache_bytes_;
  const WriterPolicy policy_;
  // What this process last took up from the lock file: the change counter
  // (read without the lock by follow()), the install counter and where in
  // the log its view ends.
  std::atomic<uint64_t> seen_commit_{0};
  uint64_t seen_install_ GUARDED_BY(store_mu_) = 0;
  uint64_t seen_vacuums_ GUARDED_BY(store_mu_) = 0;
  uint64_t seen_log_end_ GUARDED_BY(store_mu_) = 0;
  // Whether a whole frame lies in the log before seen_log_end_.
  bool seen_log_framed_ GUARDED_BY(store_mu_) = false;
  // Where the last load found only zeros to the end after a frame, if it did.
  uint64_t zeros_from_ GUARDED_BY(store_mu_) = UINT64_MAX;
  // Whether another process may have moved the log's end since this
  // process's log writer took it up.
  std::atomic<bool> log_moved_{true};
  // Whether the log's file may also have been cut meanwhile (an install
  // here or in another process): then the blocks reserved past the log's
  // end may be gone. Otherwise others only appended, and they stay.
  std::atomic<bool> log_file_cut_{true};
  // Whether the Store holds its appends; read and set with the writer lock.
  // A Store's new files (a reload, a vacuum) hold them as the policy says.
  bool holding_ = true;
  // The log, opened and mapped for reading what other processes append,
  // the bytes last read from it and the entries decoded there.
  Fd wal_reader_ GUARDED_BY(store_mu_);
  FileView wal_view_ GUARDED_BY(store_mu_);
  std::string wal_bytes_ GUARDED_BY(store_mu_);
  std::vector<WalEntryView> wal_entries_ GUARDED_BY(store_mu_);
  // When a write next asks for an automatic pass: once the data files' key
  // and value bytes reach vacuum_check_bytes_, the live records fall below
  // vacuum_check_live_below_, or the log reaches persist_check_. Out of
  // reach when the policy is off. While a pass is asked for and has not
  // taken the lock, the byte thresholds mark where the writer runs it itself.
  const AutoPolicy auto_;
  uint64_t vacuum_check_bytes_ GUARDED_BY(store_mu_);
  bool vacuum_asked_ GUARDED_BY(store_mu_) = false;
  // A vacuum failed since the thread was last asked for one: the ask it
  // may still have pending is stale, the retry waits for the next.
  bool vacuum_failed_since_asked_ GUARDED_BY(store_mu_) = false;
  bool persist_asked_ GUARDED_BY(log_mu_) = false;
  uint64_t vacuum_check_live_below_ GUARDED_BY(store_mu_) = 0;
  // The files' bytes when those were set: fewer means a vacuum, maybe
  // another process's, that the thresholds do not know of.
  uint64_t vacuum_armed_files_ GUARDED_BY(store_mu_) = 0;
  uint64_t persist_check_ GUARDED_BY(log_mu_);
  // What the passes did; a leaf lock, taken by the thread and by stats.
  mutable std::mutex auto_mu_;
  // Serialises the writes of kAutoRunFile, whose temporary name is the
  // process's: the thread's and a writer's pass may end together. Taken
  // after the store and log locks (a writer's pass holds them), never
  // before one.
  mutable std::mutex publish_mu_;
  AutoStats auto_stats_;       // guarded by auto_mu_
  mutable Status auto_error_;  // guarded by auto_mu_: not yet reported
  mutable std::atomic<bool> auto_error_unseen_{false};

  // The transaction of this instance, if one is open: its thread's mark,
  // and the long call it counts as.
  std::optional<LongCall> transaction_;
  Pending pending_;

  // The instance whose transaction this thread holds, if any.
  static inline thread_local const Db* transaction_here __attribute__((tls_model("initial-exec"))) =
      nullptr;

  // Last, so that it goes first: its thread uses every member above.
  Maintenance maintenance_{[this](unsigned work) { run_maintenance(work); }};
};

// What every write holds for its span: this process's writer lock, then
// the directory's, with the store caught up (db_shared.cc). Nothing for a
// store no other process shares.
class Db::WriteLock {
 public:
  explicit WriteLock(Db& db) : db_(db) {
    if (db_.shared_ != nullptr) {
      status_ = db_.lock_writer();
      held_ = status_.ok();
    }
  }
  ~WriteLock() {
    if (held_) db_.unlock_writer();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  const Status& status() const { return status_; }

 private:
  Db& db_;
  Status status_;
  bool held_ = false;
};

template <class F>
Status Db::get(std::string_view key, F&& use) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  if (in_transaction()) {
    if (const std::optional<std::string>* change = pending_.find(key)) {
      use(change->has_value() ? &**change : nullptr);
      return Status();
    }
  }
  ExclusiveLock lock(store_mu_);
  use(store_->lookup(key));
  store_->drop_uncached();
  return Status();
}

template <class F>
Status Db::get_many(const std::vector<std::string>& keys, F&& each) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  const bool pending = in_transaction();
  ExclusiveLock lock(store_mu_);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::optional<std::string>* change = pending ? pending_.find(keys[i]) : nullptr;
    if (change != nullptr) {
      each(i, change->has_value() ? &**change : nullptr);
    } else {
      each(i, store_->lookup(keys[i]));
    }
  }
  store_->drop_uncached();
  return Status();
}

template <class F>
Status Db::for_each_live(F&& f, bool values) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  SharedLock lock(store_mu_);
  return store_->for_each_live(f, values);
}

}  // namespace corvid
