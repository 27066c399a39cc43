// Opening a Store: the data files, then the snapshot read and checked, then
// the state taken and the log replayed on top by the rule of every write
// (record_state.h; the replay is replay.cc).
#include <algorithm>
#include <limits>

#include "format/snapshot.h"
#include "store/key_hash.h"
#include "store/record_check.h"
#include "store/store.h"
#include "store/two_threads.h"

namespace corvid {

Store::Store(DataFiles files, Mode mode, uint64_t cache_size, uint64_t cache_bytes,
             const WriterPolicy& policy, std::string dir)
    : cache_(CacheLimits{.entries = cache_size,
                         .bytes = cache_bytes,
                         .one_at_zero = policy.zero_cache == WriterPolicy::ZeroCache::kHoldsOne,
                         .reserve = policy.cache_table == WriterPolicy::CacheTable::kReserved}),
      files_(std::move(files)),
      mode_(mode),
      policy_(policy),
      dir_(std::move(dir)),
      damage_errors_(policy.read_failures == WriterPolicy::ReadFailures::kDamageError) {
  // Without a snapshot, records are appended at the files' ends.
  state_.keys_end = files_.keys_length();
  state_.vals_end = files_.vals_length();
}

Status Store::open(const StorePaths& paths, Mode mode, uint64_t cache_size, uint64_t cache_bytes,
                   std::unique_ptr<Store>* out, OpenReport* report, const WriterPolicy& policy) {
  const bool read_only = mode != Mode::kReadWrite;
  DataFiles files;
  Status s = DataFiles::open(paths.data, read_only ? OpenMode::kReadOnly : OpenMode::kCreate,
                             &files, paths.mode, policy);
  // A link where a data file belongs is damage, refused as such.
  if (!s.ok()) {
    if (read_only || s.kind() == ErrorKind::kDamaged) return store_damage(paths.dir, s);
    panic(s);
  }
  std::unique_ptr<Store> store(
      new Store(std::move(files), mode, cache_size, cache_bytes, policy, paths.dir));
  *report = OpenReport();
  LoadedState loaded;
  s = store->read_state(paths, report, &loaded);
  if (s.ok()) s = store->apply_state(paths, std::move(loaded), report);
  if (!s.ok()) return s;
  store->key_set_changes_ = 0;  // the replay's are not changes of the open store
  *out = std::move(store);
  return Status();
}

namespace {

// Whether the file holds `prefix` at offset 0; an empty prefix needs an
// empty file.
bool starts_with(const DataFiles& files, bool keys, const std::string& prefix) {
  const uint64_t length = keys ? files.keys_length() : files.vals_length();
  if (prefix.empty()) return length == 0;
  if (prefix.size() > length) return false;
  std::string head;
  const RecordEntry at_start{0, static_cast<uint32_t>(prefix.size()), 0,
                             static_cast<uint32_t>(prefix.size())};
  Status s = keys ? files.read_key(at_start, &head) : files.read_value(at_start, &head);
  return s.ok() && head == prefix;
}

}  // namespace

// Without a snapshot, records are appended at the files' ends -- unless the
// log is the store's whole history, the first key and value its puts wrote
// being the bytes the files begin with (a delete writes none). Then the
// replay writes each record over the bytes it was first written to, and a
// store that was never persisted keeps the size of its files across opens.
// Anything else is appended behind, so that no byte a salvage could still
// read is overwritten.
Status Store::choose_ends(const StorePaths& paths) {
  std::string key, value;
  Status s = first_nonempty(paths.fd(), paths.wal, &key, &value);
  if (!s.ok()) return store_damage(paths.dir, s);
  if (starts_with(files_, true, key) && starts_with(files_, false, value)) {
    state_.keys_end = 0;
    state_.vals_end = 0;
  }
  return Status();
}

void Store::walk_rows(OpenReport* report) {
  RecordState walked;
  const uint64_t keys_length = files_.keys_length();
  const uint64_t vals_length = files_.vals_length();
  const uint64_t rows = std::min<uint64_t>(files_.rows_on_disk(), KeyIndex::kNone);
  std::string key, stop;
  uint64_t unreadable = 0;
  uint64_t empty_until = 0;  // rows of empty records before it go on to a record
  auto row = [](uint64_t id) {
    return "row " + std::to_string(id) + " of " + std::string(kOffsetsFile);
  };
  for (uint64_t id = 0; walked.keys_end < keys_length || walked.vals_end < vals_length; ++id) {
    RecordEntry e;
    if (id >= rows || !files_.read_entry(static_cast<uint32_t>(id), &e).ok()) {
      stop = std::string(kOffsetsFile) + " ends at row " + std::to_string(id);
      break;
    }
    if (e.key_offset != walked.keys_end || e.val_offset != walked.vals_end) {
      stop = row(id) + " does not continue the rows before it";
      break;
    }
    // Rows of zeros are records of the empty key and value only in a run
    // from row 0 on; they are also what lengthening the table leaves. A run
    // is taken as records only when a row soon after it goes on from it.
    if (e.key_len == 0 && e.val_len == 0 && walked.keys_end == 0 && walked.vals_end == 0 &&
        id >= empty_until) {
      constexpr uint64_t kLookAhead = 1024;
      RecordEntry next{};
      for (empty_until = id + 1; empty_until < std::min(rows, id + kLookAhead); ++empty_until) {
        if (!files_.read_entry(static_cast<uint32_t>(empty_until), &next).ok()) break;
        if (next.key_len != 0 || next.val_len != 0) break;
      }
      if (empty_until == std::min(rows, id + kLookAhead) || next.key_offset != 0 ||
          next.val_offset != 0 || (next.key_len == 0 && next.val_len == 0)) {
        stop = row(id) + " and those after it are empty";
        break;
      }
    }
    if (!inside(e.key_offset, e.key_len, keys_length) ||
        !inside(e.val_offset, e.val_len, vals_length)) {
      stop = row(id) + " reaches past the end of " + std::string(kKeysFile) + " or " +
             std::string(kValsFile);
      break;
    }
    if (!files_.read_key(e, &key).ok() || !valid_utf8(key)) {
      // Its bytes are passed over; the rows behind it still continue.
      ++unreadable;
      walked.dead.add(static_cast<uint32_t>(id));
      walked.record_count = static_cast<uint32_t>(id + 1);
      walked.keys_end += e.key_len;
      walked.vals_end += e.val_len;
      continue;
    }
    (void)walked.apply_put(key_hash(key), e.key_len, e.val_len);
  }
  report->unaccounted.push_back(
      "without a snapshot, which records are current was read from the rows of " +
      std::string(kOffsetsFile) + ", the last record of each key taken as current: keys deleted " +
      "before the last persist may be back");
  if (!stop.empty()) {
    report->unaccounted.push_back(stop + ": the " + std::to_string(keys_length - walked.keys_end) +
                                  " byte(s) of " + std::string(kKeysFile) + " and " +
                                  std::to_string(vals_length - walked.vals_end) + " byte(s) of " +
                                  std::string(kValsFile) + " from there on were not read");
  }
  if (unreadable > 0) {
    report->unaccounted.push_back(std::to_string(unreadable) +
                                  " record(s) whose key is not readable text were left out");
  }
  state_ = std::move(walked);
  loaded_ = {state_.record_count, state_.keys_end, state_.vals_end};
}

// Checked and built before the table is sized: a damaged store is refused
// before its table is lengthened, which would hide the damage from the next
// open. Only claims the headers bear out are built, so that a refusal costs
// no walk of a set.
Status Store::read_state(const StorePaths& paths, OpenReport* report, LoadedState* loaded) const {
  report->snapshot_present = path_exists(paths.fd(), paths.snapshot);
  SnapshotImage& image = loaded->image;
  const bool map = policy_.index_load == WriterPolicy::IndexLoad::kMappedSnapshot;
  Status s = read_snapshot(paths.fd(), paths.snapshot, &image, &loaded->found, map);
  if (!s.ok()) return store_damage(paths.dir, s);
  std::string damage;
  if (loaded->found) {
    report->snapshot_decoded = true;
    const bool miscounted = image.claims_unnamed_live();
    damage = snapshot_damage(image, files_);
    if (damage.empty() || mode_ == Mode::kSalvage) {
      image.build_within(&loaded->state, files_.rows_on_disk(), run_on_two_threads);
      const std::string contradiction = state_damage(loaded->state);
      if (damage.empty()) damage = contradiction;
      // Where the sets and the index disagree, records may be that no walk
      // of either finds.
      if (miscounted || !contradiction.empty()) report->unaccounted.push_back(damage);
    }
  } else if (!image.failure.empty()) {
    // A snapshot.bin that is there but does not decode is no fresh start:
    // the records only it named would be lost, and overwritten by the
    // next put.
    damage = std::string(kSnapshotFile) + " does not decode: " + image.failure;
  }
  if (!damage.empty()) {
    report->damage = damage_text(paths.dir, damage);
    if (mode_ != Mode::kSalvage) return Status::Custom(ErrorKind::kDamaged, report->damage);
  }
  return Status();
}

Status Store::apply_state(const StorePaths& paths, LoadedState loaded, OpenReport* report) {
  Status s = files_.size_table();
  if (s.ok()) s = files_.map_table();
  if (!s.ok()) {
    if (read_only()) return s;
    panic(s);
  }
  if (!report->snapshot_present) {
    s = choose_ends(paths);
    if (!s.ok()) return s;
  }
  if (loaded.found) {
    // Only a salvage meets a snapshot that counts more rows than the table.
    report->snapshot = loaded.state.counts();
    report->snapshot.live = std::max(report->snapshot.live, loaded.image.live_count);
    state_ = std::move(loaded.state);
    // A salvage takes a record_count short of the snapshot's own ids as
    // damage of the count alone: the rows the ids name are read as records,
    // and the log's records go after them.
    state_.record_count = static_cast<uint32_t>(
        std::min<uint64_t>(loaded.image.rows_named(), std::numeric_limits<uint32_t>::max()));
    loaded_ = {state_.record_count, state_.keys_end, state_.vals_end};
    // A full table grows at the next put, not here: a full store on a full
    // disk still opens.
  } else if (!report->damage.empty()) {
    walk_rows(report);
  }
  return read_only() ? replay_logged(paths, report) : replay_log(paths, report);
}

}  // namespace corvid
