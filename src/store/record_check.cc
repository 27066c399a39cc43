/*
 * Checks whether a store's files bear out what its snapshot and rows say, and returns the damage
 * as text. snapshot_damage works from counts, file lengths and one row, before any set is walked.
 * state_damage checks the state built from that snapshot. record_damage checks a single row, using
 * row_fits and a hash taken from hashes_by_id. An empty string or nullptr means nothing was found
 * wrong.
 */
#include "store/record_check.h"

#include "format/buffered_reader.h"
#include "format/file_names.h"
#include "store/key_hash.h"

namespace corvid {

std::string damage_text(const std::string& dir, const std::string& what) {
  return "storage directory " + quoted_dir(dir) + " is damaged: " + what + "; `corvid salvage " +
         directory_path(dir) + " NEW` copies what can still be read into a new store";
}

Status store_damage(const std::string& dir, Status s) {
  // Only kDamaged failures are reworded with the store's path and way out; every other status
  // passes through unchanged.
  if (s.kind() != ErrorKind::kDamaged) return s;
  return Status::Custom(ErrorKind::kDamaged, damage_text(dir, s.description()));
}

// The checks run in order and the first that fails gives the text, so later checks may rely on
// earlier ones having passed.
std::string snapshot_damage(const SnapshotImage& image, const DataFiles& files) {
  if (image.ids_past_count()) {
    return "its record sets name ids at or above its record_count " +
           std::to_string(image.record_count);
  }
  // A hash may repeat in the index (its later pair stands), so the pairs
  // bound the records it names from above only.
  if (image.claims_unnamed_live()) {
    return "the snapshot's live set counts " + std::to_string(image.live_count) +
           " records where its index names at most " + std::to_string(image.pairs.size());
  }
  // For example, 5 live and 4 dead records against a record_count of 8 is damage, since the two
  // sets cannot both fit.
  if (image.live_count + image.dead_count > image.record_count) {
    return "the snapshot's record sets count " + std::to_string(image.live_count) + " live and " +
           std::to_string(image.dead_count) + " dead records, more than its record_count " +
           std::to_string(image.record_count);
  }
  auto short_by = [](std::string_view file, uint64_t holds, const char* unit, uint64_t counts) {
    return std::string(file) + " holds " + std::to_string(holds) + " " + unit +
           " where the snapshot counts " + std::to_string(counts);
  };
  if (image.keys_end > files.keys_length()) {
    return short_by(kKeysFile, files.keys_length(), "bytes", image.keys_end);
  }
  if (image.vals_end > files.vals_length()) {
    return short_by(kValsFile, files.vals_length(), "bytes", image.vals_end);
  }
  if (image.record_count > files.rows_on_disk()) {
    return short_by(kOffsetsFile, files.rows_on_disk(), "rows", image.record_count);
  }
  RecordEntry last;
  // A negative live_max means no live record, so there is no row to read; a row that cannot be
  // read counts as damage too.
  if (image.live_max >= 0 &&
      (!files.read_stored_entry(static_cast<uint32_t>(image.live_max), &last).ok() ||
       !inside(last.key_offset, last.key_len, image.keys_end) ||
       !inside(last.val_offset, last.val_len, image.vals_end))) {
    return "record " + std::to_string(image.live_max) + " lies past the snapshot's keys_end " +
           std::to_string(image.keys_end) + " or vals_end " + std::to_string(image.vals_end);
  }
  return "";
}

std::string state_damage(const RecordState& state) {
  if (roaring_bitmap_intersect(state.live.raw(), state.dead.raw())) {
    return "the snapshot has records both live and dead";
  }
  // Compared after the overlap check, so a count mismatch here points at the index rather than at
  // the sets.
  if (state.index.size() != state.live.cardinality()) {
    return "the snapshot's index names " + std::to_string(state.index.size()) + " records for " +
           std::to_string(state.live.cardinality()) + " live ones";
  }
  return "";
}

bool row_fits(const DataFiles& files, const RecordState& state, uint32_t id,
              const RecordEntry& entry, const RowRun& run) {
  // A row not in place still fits when the next id lies in the same run but is neither live nor
  // dead, and its bytes end within the run's ends.
  if (files.in_place(id, entry, run)) return true;
  const uint32_t next = id + 1;
  return next < run.end_id && !state.live.contains(next) && !state.dead.contains(next) &&
         inside(entry.key_offset, entry.key_len, run.keys_end) &&
         inside(entry.val_offset, entry.val_len, run.vals_end);
}

HashMap<uint32_t, uint64_t> hashes_by_id(const KeyIndex& index) {
  HashMap<uint32_t, uint64_t> named = new_hash_map<uint32_t, uint64_t>();
  named.reserve(index.size());
  // If for_each gives one id twice, the hash visited last stands.
  index.for_each([&](uint64_t h, uint32_t id) { named[id] = h; });
  return named;
}

const char* record_damage(const DataFiles& files, const RecordState& state, const RowRun& run,
                          uint32_t id, const uint64_t* hash, std::string* key, std::string* value) {
  RecordEntry e;
  // Bounds are checked before each read, so no read reaches past the files.
  if (!files.row_on_disk(id) || !files.read_entry(id, &e).ok()) {
    return "row lies outside offsets.bin";
  }
  if (!inside(e.key_offset, e.key_len, files.keys_length())) return "key lies outside keys.bin";
  if (!inside(e.val_offset, e.val_len, files.vals_length())) return "value lies outside vals.bin";
  if (!row_fits(files, state, id, e, run)) return "row is not where appending left it";
  if (!files.read_key(e, key).ok()) return "key cannot be read";
  if (!valid_utf8(*key)) return "key is not valid UTF-8";
  // The key has already been read into *key, so a caller still gets it for a record no index entry
  // names.
  if (hash == nullptr) return "no index entry names it";
  if (key_hash(*key) != *hash) return "stored key does not hash to its index entry";
  // The value is read only when asked for, and only after the key has passed every check.
  if (value != nullptr && !files.read_value(e, value).ok()) return "value cannot be read";
  return nullptr;
}

}  // namespace corvid
