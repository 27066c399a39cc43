/*
 * Opens a storage directory as a writer or read-only, and runs the puts, deletes and reads of a
 * store handle on it. Every write checks usable() and writable() first. Inside a transaction, a
 * write is only staged in pending_. Otherwise it takes the write lock, then store_mu_, then
 * log_mu_, in that order. It appends to the log, as one frame or as plain entries, before it
 * touches the Store, and settles the log against a mark taken before the append, rolling back to
 * that mark if the Store refuses. A change then calls changed(), publishes to a shared lock file
 * where one is held, and notes the change for automatic maintenance. Reads call follow() and then
 * take store_mu_ shared.
 */
#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "format/file_util.h"
#include "store/load_gate.h"
#include "store/record_check.h"
#include "store/vacuum.h"

namespace corvid {

namespace {

// Lengths above kMaxLength fail with kLengthLimit, and `what` ("key" or "value") starts the
// message.
Status check_length(const char* what, uint64_t length) {
  if (length <= kMaxLength) return Status();
  return Status::Custom(ErrorKind::kLengthLimit, std::string(what) + " is " +
                                                     std::to_string(length) +
                                                     " bytes long; the limit is 4294967295 bytes");
}

}  // namespace

// A read-only open accepts a directory that holds at least one of the
// store's files, and creates nothing where there is none.
Status open_store_directory(const std::string& dir, StorePaths* out) {
  StorePaths paths;
  Status s = StorePaths::open(dir, &paths);
  if (!s.ok()) return s;
  // A directory that cannot be searched is refused as such, not as empty.
  if (::faccessat(paths.fd(), ".", X_OK, 0) != 0) return Status::FromErrno(errno);
  // The vacuum copy of the snapshot counts as a store file, alongside every name in kStoreFiles.
  bool found = path_exists(paths.fd(), vacuum_copy(paths.snapshot));
  for (std::string_view name : kStoreFiles)
    found = found || path_exists(paths.fd(), std::string(name));
  if (found) {
    *out = std::move(paths);
    return Status();
  }
  // Joins the names with ", ": three names a, b and c give "a, b, c" in the error.
  std::string names;
  for (std::string_view name : kStoreFiles) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return Status::Custom(
      ErrorKind::kNotFound,
      quoted_dir(paths.dir) + " is not a storage directory: it holds none of " + names);
}

// Fails as a whole before any record is logged; the message points to vacuum as the way to free
// ids.
Status room_for_batch(const RecordState& state, uint64_t n) {
  if (state.has_room_for(n)) return Status();
  return Status::Custom(ErrorKind::kCapacityOverflow,
                        "the record table cannot take " + std::to_string(n) +
                            " more records (4294967295 at most): vacuum the store");
}

// Frames the batch's puts in the order for_each yields them.
void add_puts(FrameBuilder* frame, const PutBatch& batch) {
  batch.for_each([frame](std::string_view k, std::string_view v) { frame->add_put(k, v); });
}

// The key is checked first, so a key and a value that are both too long report only the key.
Status check_put_lengths(uint64_t key_len, uint64_t value_len) {
  Status s = check_length("key", key_len);
  return s.ok() ? check_length("value", value_len) : s;
}

Db::Db(StorePaths paths, DirLock claim, std::unique_ptr<Store> store,
       std::unique_ptr<LogWriter> log, OpenReport report, const OpenOptions& options, bool writer)
    : paths_(std::move(paths)),
      report_(std::move(report)),
      owner_pid_(::getpid()),
      generation_(fork_generation()),
      durability_(options.durability),
      release_(options.policy.release),
      framed_(options.policy.log_units == WriterPolicy::LogUnits::kFrames),
      writer_(writer),
      claim_(std::move(claim)),
      log_(std::move(log)),
      store_(std::move(store)),
      cache_size_(options.cache_size),
      cache_bytes_(options.cache_bytes),
      policy_(options.policy),
      auto_(writer ? options.automatic : AutoPolicy()),
      vacuum_check_bytes_(auto_.vacuum ? auto_.vacuum_bytes : UINT64_MAX),
      persist_check_(auto_.persist ? auto_.persist_bytes : UINT64_MAX) {}

Db::~Db() {
  // Maintenance stops before anything it might use is torn down.
  maintenance_.stop(false);
  // No other instance may ask anything of this one from here on.
  claim_.clear_settle();
  // Only the process that built the instance detaches from the shared lock file; a forked child
  // leaves the parent's attachment alone.
  if (shared_ != nullptr && generation_ == fork_generation()) shared_->detach();
  // A forked child must not write its parent's pending entries: the parent
  // writes them itself, and a second copy could land after its later ones.
  if (generation_ != fork_generation() && log_ != nullptr) log_->abandon();
}

Status Db::open(std::string path, const OpenOptions& options, std::unique_ptr<Db>* out) {
  const mode_t mode = options.mode;
  const WriterPolicy& policy = options.policy;
  // The directory may be searched by whoever may read or write the files.
  mode_t dir_mode = mode & 0777;
  for (int shift : {6, 3, 0}) {
    if ((dir_mode & (06 << shift)) != 0) dir_mode |= 01 << shift;
  }
  Status s = make_dirs(path, dir_mode);
  if (!s.ok()) return s;
  // From here on every file is named relative to the directory opened now.
  StorePaths paths;
  s = StorePaths::open(path, &paths, mode);
  if (!s.ok()) return s;
  // Another instance of this process that holds the directory writes out
  // its log's buffer first: this one then replays every call that one made,
  // and its cut of a torn log tail cuts nothing that one is still writing.
  DirLock claim;
  s = DirLock::acquire(paths.fd(), path, &claim, policy.claim);
  if (!s.ok()) return s;
  // Writers shared across processes take a separate open path from here on.
  if (policy.claim == WriterPolicy::Claim::kSharedAcrossProcesses) {
    return open_shared(std::move(paths), std::move(claim), options, out);
  }
  {
    // The gate lives only while an interrupted vacuum is finished, and it ends with the block,
    // before the Store opens.
    LoadGate gate = LoadGate::for_installing(paths.fd(), paths.wal);
    s = finish_interrupted_vacuum(paths);
  }
  if (!s.ok()) return store_damage(path, s);

  std::unique_ptr<Store> store;
  OpenReport report;
  s = Store::open(paths, Store::Mode::kReadWrite, options.cache_size, options.cache_bytes, &store,
                  &report, policy);
  if (!s.ok()) return s;

  Fd wal_fd;
  // Opened with O_APPEND, so every entry this writer adds lands at the file's end.
  s = open_file(paths.fd(), paths.wal, O_WRONLY | O_APPEND | O_CREAT, &wal_fd, mode);
  if (!s.ok()) return store_damage(path, s);
  // Entries appended behind undecodable bytes would never be replayed.
  if (report.log.torn()) {
    // whole_end is where the last whole entry ends; anything past it is cut.
    s = set_length(wal_fd.get(), report.log.whole_end);
    if (!s.ok()) return s;
  }
  // The LogWriter starts at the file's length, so the marks later taken from log().end() count
  // from there.
  uint64_t wal_length = 0;
  s = file_length(wal_fd.get(), &wal_length);
  if (!s.ok()) return s;
  // A synced write survives a power loss only if the files it lands in do:
  // their names in the directory, and the directory's in its parent.
  if (options.durability == Durability::kSync) {
    s = sync_file(paths.fd());
    if (s.ok()) s = sync_dir(std::filesystem::path(directory_path(paths.dir)).parent_path());
    if (!s.ok()) return s;
  }
  out->reset(new Db(std::move(paths), std::move(claim), std::move(store),
                    std::make_unique<LogWriter>(std::move(wal_fd), wal_length), std::move(report),
                    options, /*writer=*/true));
  Db* db = out->get();
  // Another instance that opens the directory replays the log: it must end
  // in whole entries, this one's included.
  db->claim_.set_settle([db] { return db->flush_log(); });
  return Status();
}

Status Db::open_read_only(std::string path, uint64_t cache_size, std::unique_ptr<Db>* out,
                          bool salvage, uint64_t cache_bytes) {
  StorePaths paths;
  Status s = open_store_directory(path, &paths);
  if (!s.ok()) return s;
  // A store that writers share has a lock file: this open follows them.
  auto shared = std::make_unique<LockFile>();
  bool found = false;
  // A salvage open does not look for the lock file at all, so found stays false.
  if (!salvage) s = LockFile::open_for_reading(paths.fd(), path, shared.get(), &found);
  if (!s.ok()) return s;
  OpenOptions options{
      .cache_size = cache_size, .policy = WriterPolicy::reader(), .cache_bytes = cache_bytes};
  out->reset(new Db(std::move(paths), DirLock(), nullptr, nullptr, OpenReport(), options,
                    /*writer=*/false));
  Db* db = out->get();
  if (found) db->shared_ = std::move(shared);
  // A writer of the package may come later: every call looks for its file.
  db->lock_file_awaited_.store(!found && !salvage, std::memory_order_relaxed);
  // The first load runs under exclusive store_mu_. On failure `out` is reset, so the caller gets
  // the status and no instance.
  ExclusiveLock lock(db->store_mu_);
  s = db->reload_locked(salvage);
  if (!s.ok()) out->reset();
  return s;
}

// Names the owner's PID and the current PID, for an instance used across a fork.
Status Db::forked() const {
  return Status::Custom(ErrorKind::kUncategorized,
                        "storage directory " + quoted_dir(paths_.dir) + " was opened by process " +
                            std::to_string(owner_pid_) + "; process " + std::to_string(::getpid()) +
                            ", forked from it, cannot use that instance");
}

// Checks run in order: usable, then whether this is a writer, then an error from automatic
// maintenance not yet seen, which this call returns instead of going ahead.
Status Db::writable() const {
  Status s = usable();
  if (s.ok() && !writer_) {
    s = Status::Custom(ErrorKind::kPermissionDenied,
                       "storage directory " + quoted_dir(paths_.dir) + " is open read-only");
  }
  if (s.ok() && auto_error_unseen_.load(std::memory_order_relaxed)) s = take_auto_error();
  return s;
}

Status Db::set_bytes(std::string_view key, std::string value) {
  Status s = check_put_lengths(key.size(), value.size());
  if (s.ok()) s = writable();
  if (!s.ok()) return s;
  // Staged without any lock; the log and the Store are untouched until the transaction ends.
  if (in_transaction()) {
    pending_.set(key, std::move(value));
    return Status();
  }
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  return put_locked(key, std::move(value));
}

// The caller holds the write lock, store_mu_ and log_mu_. The room check comes before anything is
// appended, so a full table leaves the log as it was.
Status Db::put_locked(std::string_view key, std::string value) {
  if (!store_->state().has_room_for(1)) {
    return Status::Custom(ErrorKind::kCapacityOverflow,
                          "the record table is full (4294967295 records): vacuum the store");
  }
  // A put that fails leaves nothing behind: neither its log entry nor any
  // change to the Store.
  const uint64_t mark = log().end();
  if (framed_) {
    frame_.clear();
    frame_.add_put(key, value);
    // A full disk fails the tail's reservation: an error as a delete's is,
    // not a failure with no error path.
    Status appended = append_frame(frame_.finish(next_place()));
    if (!appended.ok()) return appended;
  } else {
    unwrap(log().append_put(key, value));
  }
  // settle_log gets the mark, so a log that cannot be settled leaves the Store unchanged.
  Status s = settle_log(mark, Status());
  if (!s.ok()) return s;
  try {
    s = store_->apply_put(key, std::move(value));
  } catch (...) {  // out of memory in the index, say: the put did not happen
    roll_back(mark);
    throw;
  }
  // By this point the entry is logged; it is rolled back before panic so that no entry describes a
  // put that was not applied.
  if (!s.ok()) {
    roll_back(mark);
    panic(s);
  }
  changed();
  if (shared_ != nullptr) publish_locked();
  note_change_locked();
  return Status();
}

Status Db::log_deletes(std::span<const std::string_view> keys) {
  // The plain log gets one entry per key and stops at the first failure. The framed log puts all
  // keys in one frame, and an empty list appends nothing.
  if (!framed_) {
    for (std::string_view key : keys) {
      Status s = log().append_delete(key);
      if (!s.ok()) return s;
    }
    return Status();
  }
  if (keys.empty()) return Status();
  frame_.clear();
  for (std::string_view key : keys) frame_.add_delete(key);
  return append_frame(frame_.finish(next_place()));
}

Status Db::delete_key(std::string_view key, bool* found) {
  Status s = writable();
  if (!s.ok()) return s;
  if (in_transaction()) {
    uint64_t deleted = 0;
    // Staged through pending_delete; found reports whether that counted the key.
    s = pending_delete(std::span(&key, 1), &deleted);
    *found = deleted > 0;
    return s;
  }
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  // A framed log takes only deletes that retire a record; the plain log
  // takes every delete asked for.
  if (framed_ && !store_->names(key)) {
    *found = false;
    return Status();
  }
  const uint64_t mark = log().end();
  unwrap(log_deletes(std::span(&key, 1)));
  s = settle_log(mark, Status());
  if (!s.ok()) return s;
  *found = store_->apply_delete(key);
  if (*found) changed();
  if (*found && shared_ != nullptr) publish_locked();
  if (*found) note_change_locked();
  return Status();
}

// Only keys the Store names are logged and deleted, so the framed and plain logs both see only
// deletes that retire a record.
Status Db::delete_present_locked(std::span<const std::string_view> keys, uint64_t* deleted) {
  *deleted = 0;
  const uint64_t mark = log().end();
  std::vector<std::string_view> present;
  for (std::string_view key : keys) {
    if (store_->names(key)) present.push_back(key);
  }
  // The deletes are logged first and their status is passed to settle_log with the mark; the Store
  // changes only after both succeed.
  Status s = settle_log(mark, log_deletes(present));
  if (!s.ok()) return s;
  for (std::string_view key : present) *deleted += store_->apply_delete(key) ? 1 : 0;
  if (*deleted > 0) changed();
  if (*deleted > 0 && shared_ != nullptr) publish_locked();
  if (*deleted > 0) note_change_locked();
  return Status();
}

Status Db::take(std::string_view key, std::string* value, bool* found) {
  Status s = writable();
  if (!s.ok()) return s;
  if (in_transaction()) {
    *found = false;
    // Read through get so a staged change to the key is seen; the delete is staged only for a key
    // that was found.
    s = get(key, [&](const std::string* current) {
      *found = current != nullptr;
      if (*found) *value = *current;
    });
    if (s.ok() && *found) pending_.set(key, std::nullopt);
    return s;
  }
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  const std::string* current = store_->lookup(key);
  *found = current != nullptr;
  if (!*found) return Status();
  *value = *current;
  store_->drop_uncached();
  ExclusiveLock log_lock(log_mu_);
  uint64_t deleted = 0;
  return delete_present_locked(std::span(&key, 1), &deleted);
}

Status Db::set_default(std::string_view key, std::string value, std::string* current) {
  Status s = check_put_lengths(key.size(), value.size());
  if (s.ok()) s = writable();
  if (!s.ok()) return s;
  if (in_transaction()) {
    bool found = false;
    s = get(key, [&](const std::string* stored) {
      found = stored != nullptr;
      if (found) *current = *stored;
    });
    // A key found nowhere stages the new value and also returns it as current.
    if (s.ok() && !found) {
      *current = value;
      pending_.set(key, std::move(value));
    }
    return s;
  }
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  // An existing key is returned with no log entry and no change.
  if (const std::string* stored = store_->lookup(key)) {
    *current = *stored;
    store_->drop_uncached();
    return Status();
  }
  *current = value;
  ExclusiveLock log_lock(log_mu_);
  return put_locked(key, std::move(value));
}

Status Db::put_many(const PutBatch& batch) {
  Status s = writable();
  // An empty batch returns after the writable check, taking no lock.
  if (!s.ok() || batch.size() == 0) return s;
  if (in_transaction()) {
    batch.for_each(
        [&](std::string_view k, std::string_view v) { pending_.set(k, std::string(v)); });
    return Status();
  }
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  // Room is checked under store_mu_ before log_mu_ is taken, so a batch too large to fit never
  // reaches the log.
  s = room_for_batch(store_->state(), batch.size());
  if (!s.ok()) return s;
  ExclusiveLock log_lock(log_mu_);
  return put_batch_locked(batch);
}

Status Db::put_batch_locked(const PutBatch& batch, std::span<const std::string_view> deletes) {
  const uint64_t mark = log().end();
  Status s;
  LogWriter& writer = log();
  if (framed_) {
    frame_.clear();
    // Reserves the bytes of all keys and values plus kPlainPutOverhead for each put.
    frame_.reserve(batch.keys.size() + batch.values.size() + kPlainPutOverhead * batch.size());
    add_puts(&frame_, batch);
    for (std::string_view key : deletes) frame_.add_delete(key);
    s = append_frame(frame_.finish(next_place()));
  } else {
    // After the first failed append the rest are skipped, and s carries that failure into
    // settle_log.
    batch.for_each([&](std::string_view k, std::string_view v) {
      if (s.ok()) s = writer.append_put(k, v);
    });
  }
  s = settle_log(mark, s);
  if (!s.ok()) return s;
  // The puts can fail, and fail whole, before anything changes; the
  // deletes, of other keys, cannot.
  try {
    s = store_->apply_batch(batch);
  } catch (...) {
    roll_back(mark);
    throw;
  }
  if (!s.ok()) {
    roll_back(mark);
    return s;
  }
  // Applied only after the whole batch of puts succeeded; their results are not counted.
  for (std::string_view key : deletes) store_->apply_delete(key);
  changed();
  if (shared_ != nullptr) publish_locked();
  note_change_locked();
  return Status();
}

Status Db::delete_many(std::span<const std::string_view> keys, uint64_t* deleted) {
  *deleted = 0;
  Status s = writable();
  if (!s.ok()) return s;
  if (in_transaction()) return pending_delete(keys, deleted);
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  return delete_present_locked(keys, deleted);
}

Status Db::pop_last(std::string* key, std::string* value, bool* found) {
  Status s = writable();
  if (!s.ok()) return s;
  if (in_transaction()) {
    // Popping the last record needs the Store's order, which staged changes do not keep.
    return Status::Custom(ErrorKind::kUncategorized,
                          "popitem() cannot run inside a transaction: pop() a key instead");
  }
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  *found = store_->last_record(key, value);
  if (!*found) return Status();
  ExclusiveLock log_lock(log_mu_);
  // `last` views *key, which outlives the delete.
  const std::string_view last = *key;
  uint64_t deleted = 0;
  return delete_present_locked(std::span(&last, 1), &deleted);
}

Status Db::clear(uint64_t* removed) {
  *removed = 0;
  Status s = writable();
  if (!s.ok()) return s;
  if (in_transaction()) {
    // The store's keys are taken under a shared lock that ends before staging. Staged keys are
    // added to them, and all of them are staged as deletes; pending_delete counts which of them
    // were present.
    std::vector<std::string> keys;
    {
      SharedLock lock(store_mu_);
      keys = store_->keys();
    }
    for (const auto& [key, value] : pending_.changes) keys.push_back(key);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    return pending_delete(views, removed);
  }
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  const std::vector<std::string> keys = store_->keys();
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  ExclusiveLock log_lock(log_mu_);
  return delete_present_locked(views, removed);
}

Status Db::contains(std::string_view key, bool* found) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  SharedLock lock(store_mu_);
  // A staged change decides when there is one: a staged nullopt reads as absent even if the Store
  // holds the key.
  const std::optional<std::string>* change = in_transaction() ? pending_.find(key) : nullptr;
  *found = change != nullptr ? change->has_value() : store_->contains(key);
  return Status();
}

Status Db::unfinished_vacuum() const {
  return Status::Custom(ErrorKind::kUncategorized,
                        "a vacuum of storage directory " + quoted_dir(paths_.dir) +
                            " committed but could not put its files in place; reopen the store, "
                            "which completes it, before persisting or vacuuming again");
}

Status Db::vacuum() {
  Status s = writable();
  if (!s.ok()) return s;
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  return vacuum_locked();
}

Status Db::vacuum_locked() {
  // While an earlier vacuum's files are not in place, a new one is refused.
  if (store_->vacuum_unfinished()) return unfinished_vacuum();
  // Other processes reload after it, from the files it installs.
  if (shared_ != nullptr) {
    shared_->assert_held();
    shared_->begin_install();
    shared_->count_vacuum();
  }
  std::optional<LoadGate> installing;
  Status s = store_->vacuum(paths_, log(), &installing);
  holding_ = true;  // its new files hold appends as the policy says
  changed();        // the records have new ids, even when it failed half-way
  renumberings_.fetch_add(1, std::memory_order_acq_rel);
  // The log is emptied only when the vacuum succeeded and handed back a gate.
  if (s.ok() && installing) s = empty_log(std::move(*installing));
  // end_install and the publish run even after a failure, pairing with begin_install so other
  // processes see that the install is over.
  if (shared_ != nullptr) {
    shared_->assert_held();
    shared_->end_install();
    publish_install_locked();
  }
  return s;
}

Status Db::keys(std::vector<std::string>* out) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  SharedLock lock(store_mu_);
  *out = store_->keys();
  return Status();
}

Status Db::salvage(const std::function<void(const std::string&, const std::string&)>& keep,
                   const std::function<void(uint32_t, const char*)>& lose) {
  Status s = usable();
  if (!s.ok()) return s;
  SharedLock lock(store_mu_);
  store_->salvage(keep, lose);
  return Status();
}

Status Db::len(uint64_t* out) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  SharedLock lock(store_mu_);
  *out = store_->len();
  // Staged changes adjust the count. With 10 stored, a staged put of a new key gives 11, and a
  // staged delete of a stored key brings it back to 10. A staged put of a stored key, or a delete
  // of an unstored one, changes nothing.
  if (in_transaction()) {
    for (const auto& [key, value] : pending_.changes) {
      const bool stored = store_->names(key);
      if (value && !stored) ++*out;
      if (!value && stored) --*out;
    }
  }
  return Status();
}

Status Db::stats(StoreStats* out) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  LongCall long_call(&long_calls_);  // it reads every live row
  SharedLock lock(store_mu_);
  *out = store_->stats();
  // A writer reports the larger of the log's end and the file's length. A reader has no LogWriter
  // and takes the size from fstatat without following a link; if that fails, the value from
  // store_->stats() stays.
  if (log_ != nullptr) {
    ExclusiveLock log_lock(log_mu_);
    // The file may run on past the log, into blocks reserved for it.
    uint64_t length = 0;
    out->log_file_bytes = log().end();
    if (file_length(log().fd(), &length).ok()) {
      out->log_file_bytes = std::max(out->log_file_bytes, length);
    }
  } else {
    struct stat st;
    if (::fstatat(paths_.fd(), paths_.wal.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      out->log_file_bytes = static_cast<uint64_t>(st.st_size);
  }
  return Status();
}

Status Db::clear_cache() {
  Status s = usable();
  if (!s.ok()) return s;
  // Exclusive, because it changes the cache; it does not follow other writers first.
  ExclusiveLock lock(store_mu_);
  store_->clear_cache();
  return Status();
}

Status Db::cache_stats(uint64_t* entries, uint64_t* capacity) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  // Reports the cache's entry count and capacity under a shared lock, after following other
  // writers.
  SharedLock lock(store_mu_);
  *entries = store_->cache_entries();
  *capacity = store_->cache_capacity();
  return Status();
}

}  // namespace corvid
