// The engine state of one open storage directory, and the operations on it.
// A Store is opened for writing (the data files created, sized and written)
// or read-only (nothing on disk changes; records that live only in the log
// are served from its entries). The caller serialises access: operations
// marked const may run together, every other needs the Store to itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/file_names.h"
#include "format/log_reader.h"
#include "format/log_views.h"
#include "format/log_writer.h"
#include "format/record_state.h"
#include "format/snapshot.h"
#include "store/batch.h"
#include "store/data_files.h"
#include "store/handoff.h"
#include "store/key_hash.h"
#include "store/load_gate.h"
#include "store/options.h"
#include "store/panic.h"
#include "store/release_thread.h"
#include "store/value_cache.h"

namespace corvid {

struct BackupSource;

// What opening found on disk.
struct OpenReport {
  bool snapshot_present = false;
  bool snapshot_decoded = false;
  RecordCounts snapshot;  // when decoded: the snapshot's own, before the log
  WalReplay log;
  // Read-only opens: a vacuum had committed but not yet put its files in
  // place; the state is the vacuum's, read from its copies.
  bool vacuum_interrupted = false;
  // What of the snapshot the files do not bear out; a salvage opens anyway.
  std::string damage;
  // A salvage's open: what of the store it cannot account for beyond the
  // records it reports one by one.
  std::vector<std::string> unaccounted;
};

struct StoreStats {
  RecordCounts records;
  uint64_t live_bytes = 0;  // key and value bytes of the live records
  uint64_t cache_entries = 0;
  uint64_t cache_capacity = 0;
  uint64_t cache_bytes = 0;  // of the values cached
  uint64_t cache_bytes_capacity = 0;
  // The files' lengths (read-only: 0 for a missing file).
  uint64_t keys_file_bytes = 0;
  uint64_t vals_file_bytes = 0;
  uint64_t table_file_bytes = 0;
  uint64_t log_file_bytes = 0;  // the log's buffered bytes included
};

// The bytes of superseded and deleted records, which stay in the data files
// until a vacuum rewrites them, and their part of all key and value bytes
// there (0.0 to 1.0).
inline uint64_t garbage_bytes(const StoreStats& s) {
  const uint64_t in_files = s.records.keys_end + s.records.vals_end;
  return in_files > s.live_bytes ? in_files - s.live_bytes : 0;
}
inline double garbage_share(const StoreStats& s) {
  const uint64_t in_files = s.records.keys_end + s.records.vals_end;
  return in_files == 0 ? 0.0
                       : static_cast<double>(garbage_bytes(s)) / static_cast<double>(in_files);
}

class Store {
 public:
  // A salvage is a read-only open that also takes a damaged store, as far
  // as its files bear it out.
  enum class Mode : uint8_t { kReadWrite, kReadOnly, kSalvage };

  // Opens the data files of `paths`, loads the snapshot and replays the log.
  // For writing, the files are created and sized, the replayed puts are
  // written to them, and every failure but opening the snapshot or the log
  // panics; read-only, nothing is written and failures come back as Status.
  // The policy decides how the files are written and read, how the index
  // is loaded and the log replayed, and what a read that meets damage
  // fails with (options.h).
  // The cache holds at most `cache_size` values of `cache_bytes` together.
  static Status open(const StorePaths& paths, Mode mode, uint64_t cache_size, uint64_t cache_bytes,
                     std::unique_ptr<Store>* out, OpenReport* report,
                     const WriterPolicy& policy = WriterPolicy::contract_module());

  const RecordState& state() const { return state_; }
  // Replaces the index by `index`, which holds the same entries (merged,
  // as a persist wrote them).
  void adopt_index(KeyIndex&& index) noexcept { std::swap(state_.index, index); }

  // The value stored under `key`, or nullptr. The pointer refers to the
  // cached copy, or to a copy the cache does not take, and stays valid until
  // the next change to the Store or drop_uncached().
  const std::string* lookup(std::string_view key);
  // Lets go of the last value lookup read that the cache did not take: once
  // the caller has copied it, it need not wait for the next lookup.
  void drop_uncached() {
    if (!uncached_.empty()) std::string().swap(uncached_);
  }
  // Appends a new record for key and makes it current, retiring the previous
  // record of the key's hash. When the record cannot be written, nothing
  // changes and the failure comes back.
  Status apply_put(std::string_view key, std::string value);
  // Retires the key's current record; false when it has none.
  bool apply_delete(std::string_view key);
  // Appends the batch's records with one write to each data file, then
  // makes each current in turn, as apply_put would, dropping what the cache
  // held for the key. When the records cannot be written, nothing changes
  // and the failure comes back.
  Status apply_batch(const PutBatch& batch);

  // Whether `key` has a record: its key is read, its value is not, and the
  // cache is left as it is.
  bool contains(std::string_view key) const;
  // Whether the key's hash names a current record, without reading it: what
  // a delete would retire.
  bool names(std::string_view key) const;
  // The records of `walk` (ids live when an iteration began) from RecordId
  // `from` on, in order, within `limits`: each key read at its id, each
  // value where the index points now. A record that cannot be read as the
  // one the index names ends the chunk before it; met first, it fails the
  // scan as kDamaged, "record N: why".
  Status scan(const Bitmap& walk, uint32_t from, const ScanLimits& limits, ScanChunk* out) const;
  // Whether the key's current record is still `id`.
  bool current_at(std::string_view key, uint32_t id) const {
    return state_.find(key_hash(key)) == id;
  }
  // How many changes to the set of keys (a new key, a removed one) were
  // applied since the last call.
  uint64_t take_key_set_changes() { return std::exchange(key_set_changes_, 0); }
  // Read-only: whether a record known from the log alone keeps its key once
  // retired, for a walk that began before and may still meet its id.
  void keep_retired_keys(bool keep) { keep_retired_keys_ = keep; }
  // The key and value of the live record with the largest RecordId, the
  // last one written; false when there is none.
  bool last_record(std::string* key, std::string* value) const;
  // Takes up changes another process logged and wrote: `entries`, in log
  // order, whose records follow this store's in the data files. A writer's
  // store reads them there; a read-only one keeps them in memory, as its
  // replay did. Nothing is written.
  Status follow(std::span<const WalEntryView> entries);
  // Another process persisted exactly this state: its records count as the
  // snapshot's from now on, as a reload would count them.
  void took_snapshot() { loaded_ = {state_.record_count, state_.keys_end, state_.vals_end}; }
  // Read-only: whether it holds records known only from the log, which a
  // reload after a persist would let go of.
  bool holds_logged() const { return !logged_.empty(); }
  // Whether appends are held (as the policy may say) or written through,
  // as they must be while another writer reads the files; what is held is
  // written out before they stop being held.
  Status hold_appends(bool hold) { return files_.hold_appends(hold); }
  // Forces the data files to the disk.
  Status sync_files() const { return files_.sync(); }
  // See DataFiles::ids.
  Status data_file_ids(DataFileIds* out) const { return files_.ids(out); }
  // See DataFiles::write_held.
  Status write_held() { return files_.write_held(); }
  // See DataFiles::cut_past: at the state's ends.
  Status cut_data_files() { return files_.cut_past(state_.keys_end, state_.vals_end); }

  // Live keys in ascending RecordId order, read from keys.bin.
  std::vector<std::string> keys() const;
  // Calls f(key, value) for every live record in RecordId order, reading
  // each in turn; nothing is held in memory beyond one record. Stops at a
  // damaged record, failing as scan() does.
  // Without `values`, f's value is empty and no value is read.
  template <class F>
  Status for_each_live(F&& f, bool values = true) const;
  uint64_t len() const { return state_.live.cardinality(); }
  StoreStats stats() const;
  // For a salvage: calls keep(key, value) for every live record that can be
  // read as the one its index entry names (record_check.h), lose(id, why)
  // for every other, in RecordId order. Nothing here panics.
  void salvage(const std::function<void(const std::string&, const std::string&)>& keep,
               const std::function<void(uint32_t, const char*)>& lose) const;

  void clear_cache() { cache_.clear(); }
  uint64_t cache_entries() const { return cache_.size(); }
  uint64_t cache_capacity() const { return cache_.capacity(); }

  // Rewrites the data files without garbage (see vacuum.cc). Failures of
  // file operations come back as a Status; a row outside the table or a
  // failed mapping panics. On success the log holds only entries the new
  // state reflects, and *installing the gate readers still wait at: the
  // caller empties the log before it lets them in.
  Status vacuum(const StorePaths& paths, LogWriter& log, std::optional<LoadGate>* installing);
  // What a backup copies of the Store as it is now (backup.h): the live
  // set, the ends, descriptors of the data files, the records known only
  // from the log. Held appends must have been written out.
  Status backup_source(BackupSource* out) const;

  // A vacuum committed but could not put its files in place; the next open
  // completes it, and until then neither persist nor vacuum may run.
  bool vacuum_unfinished() const { return vacuum_unfinished_; }

 private:
  // A record that a read-only open knows only from the log.
  struct LoggedRecord {
    std::string key;
    std::string value;
  };

  // A writer's replay, gathered since its last fold.
  struct ReplayFold {
    ReplayFold(uint32_t next_id, uint64_t keys_end, uint64_t vals_end)
        : state(next_id, keys_end, vals_end) {}
    RecordFold state;
    std::vector<PutBatch> runs;  // the puts' records, written out, for the cache
    size_t bytes = 0;            // of the records written since the fold began
    // Each delete: the id of the next put, and the hash.
    std::vector<std::pair<uint32_t, uint64_t>> deletes;
  };

  Store(DataFiles files, Mode mode, uint64_t cache_size, uint64_t cache_bytes,
        const WriterPolicy& policy, std::string dir);
  bool read_only() const { return mode_ != Mode::kReadWrite; }

  // Opening, in two halves (recovery.cc). The first reads and checks the
  // snapshot against the files, writing nothing: *loaded is the state it
  // names, *damage what of it the files do not bear out (a salvage goes on).
  struct LoadedState {
    bool found = false;  // snapshot.bin decoded
    SnapshotImage image;
    RecordState state;
  };
  Status read_state(const StorePaths& paths, OpenReport* report, LoadedState* loaded) const;
  // The second sizes and maps the table, takes the state and replays the
  // log onto it.
  Status apply_state(const StorePaths& paths, LoadedState loaded, OpenReport* report);
  // The log replayed: a read-only open keeps its records in memory; a
  // writer's writes them to the files (replay.cc).
  Status replay_logged(const StorePaths& paths, OpenReport* report);
  Status replay_log(const StorePaths& paths, OpenReport* report);
  // The reading side of a writer's replay: hands each fold to `handoff`, or
  // applies it itself when that is null; keeps the puts' values for the
  // cache when `warm`.
  Status read_log(const StorePaths& paths, Handoff<ReplayFold>* handoff, bool warm, WalReplay* log);
  Status choose_ends(const StorePaths& paths);
  // A salvage's state when snapshot.bin does not decode: the records the
  // table's rows bear out, read from row 0 on.
  void walk_rows(OpenReport* report);
  // Applies a fold to the state, and to the cache when `warm_cache`; the fold
  // is left empty, gathered against the new state.
  void apply_replayed(ReplayFold* fold, bool warm_cache);
  // A prepared, not yet applied fold's changes to the cache.
  void warm_cache_with(const ReplayFold& fold);
  // Writes the batch's records as rows `first` on, at keys_at and vals_at,
  // with one write to each data file (none where the bytes are there
  // already, with `skip_same`); changes no state.
  Status write_records(const PutBatch& batch, uint32_t first, uint64_t keys_at, uint64_t vals_at,
                       bool skip_same = false);
  // Writes every live record to the .vac copies of `data`, building in
  // *copy the state those copies describe.
  Status copy_live_records(const StorePaths& paths, RecordState* copy) const;
  const LoggedRecord* logged(uint32_t id) const;
  // A logged record retired: it goes, or only its value while retired keys
  // are kept.
  void retire_logged(uint32_t id);
  // Row `id`, which must lie inside the table and where appending left it
  // (record_table.h): a row that says otherwise is damage, read as a file
  // that ends too early, before anything is allocated for it.
  Status read_row(uint32_t id, RecordEntry* out) const;
  // The generation row `id` belongs to: the snapshot's, or the one since.
  RowRun run_of(uint32_t id) const {
    if (id < loaded_.end_id) return loaded_;
    return {state_.record_count, state_.keys_end, state_.vals_end};
  }
  // The same where a failure has no error path.
  RecordEntry entry(uint32_t id) const {
    RecordEntry e;
    Status s = read_row(id, &e);
    if (!s.ok() && damage_errors_) panic(damaged(id, "its row is not where appending left it"));
    unwrap(s);
    return e;
  }
  // The damage error for record `id`.
  Status damaged(uint32_t id, const char* why) const;
  static constexpr const char* kUnnamed = "no index entry names its key";
  // Ends the operation when reading record `id` failed with `s`: a file that
  // ends before the record does is damage, `why`.
  void unwrap_read(uint32_t id, const Status& s, const char* why,
                   std::source_location where = std::source_location::current()) const {
    if (s.ok()) return;
    if (damage_errors_ && s.code() == 0) panic(damaged(id, why), where);
    unwrap(s, where);
  }
  // Reads record `id`'s key and, unless `value` is null, its value.
  void read_record(uint32_t id, std::string* key, std::string* value) const;
  // The same for a walk of the live set, which checks what a read by key
  // does not: that the stored key is text. Damage fails as kDamaged,
  // "record N: why".
  Status read_live(uint32_t id, std::string* key, std::string* value) const;
  // How many of the records `ids`, read as `keys`, lead the first whose
  // key's index entry does not name it: a live record no entry names is
  // damage, and would list its key twice. All looked up at once.
  size_t named_prefix(std::span<const uint32_t> ids, const std::vector<std::string>& keys) const;

  RecordState state_;
  RowRun loaded_;  // the records the snapshot (or the vacuum) counted
  ValueCache cache_;
  std::string uncached_;  // what lookup read and the cache did not take
  DataFiles files_;
  // Closes the files a vacuum replaced, for a policy that releases on a thread.
  ReleaseThread<DataFiles> replaced_files_;
  const Mode mode_;
  const WriterPolicy policy_;
  const std::string dir_;  // as opened, for the damage error
  // The policy's read failures, read on every read of a record.
  const bool damage_errors_;
  HashMap<uint32_t, LoggedRecord> logged_ = new_hash_map<uint32_t, LoggedRecord>();
  static constexpr size_t kKeptScratch = 1 << 16;
  std::string key_scratch_;
  bool vacuum_unfinished_ = false;
  uint64_t key_set_changes_ = 0;  // see take_key_set_changes()
  bool keep_retired_keys_ = false;
};

template <class F>
Status Store::for_each_live(F&& f, bool values) const {
  std::string key, value;
  Status s;
  state_.live.for_each_from(0, [&](uint32_t id) {
    s = read_live(id, &key, values ? &value : nullptr);
    if (s.ok() && state_.index.find(key_hash(key)) != id) s = damaged(id, kUnnamed);
    if (!s.ok()) return false;
    f(key, value);
    return true;
  });
  return s;
}

}  // namespace corvid
