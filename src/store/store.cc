/*
 * Carries out the Store's reads and writes against three things it keeps in step: the record state
 * (index by key hash, live bitmap, ends), the value cache, and the data files or, when read-only,
 * the in-memory map of records known only from the log. Writes change the files first and the
 * state only once that succeeded, so a failed write leaves the state as it was. Reads go cache
 * first, then the index by hash, then the logged map, then the files through entry and read_row,
 * which check each row against its generation. Walks go over the live bitmap in id order and check
 * that the index names each record they hand out. Damage comes back as kDamaged "record N: why",
 * or panics where there is no error path and the policy asks for damage errors.
 */
#include "store/store.h"

#include "format/buffered_reader.h"
#include "store/key_hash.h"
#include "store/key_reader.h"
#include "store/record_check.h"
#include "store/two_threads.h"

namespace corvid {

namespace {

constexpr const char* kKeyUnread = "its key cannot be read from keys.bin";
constexpr const char* kValueUnread = "its value cannot be read from vals.bin";

}  // namespace

// For id 7 and kKeyUnread, damage_text receives "record 7: its key cannot be read from keys.bin",
// with the directory as opened.
Status Store::damaged(uint32_t id, const char* why) const {
  return Status::Custom(ErrorKind::kDamaged,
                        damage_text(dir_, "record " + std::to_string(id) + ": " + why));
}

// An id absent from logged_ is a record in the files: nothing to do. Swapping the value with an
// empty string frees its buffer while the key stays for a walk that may still meet the id.
void Store::retire_logged(uint32_t id) {
  auto it = logged_.find(id);
  if (it == logged_.end()) return;
  if (keep_retired_keys_) {
    std::string().swap(it->second.value);
  } else {
    logged_.erase(it);
  }
}

const Store::LoggedRecord* Store::logged(uint32_t id) const {
  // A writer never consults logged_, so every read it makes goes to the files.
  if (!read_only()) return nullptr;
  auto it = logged_.find(id);
  return it == logged_.end() ? nullptr : &it->second;
}

Status Store::read_row(uint32_t id, RecordEntry* out) const {
  Status s = files_.read_entry(id, out);
  // A row that reads fine but does not fit its generation (run_of) is turned into UnexpectedEof,
  // so callers treat it like a file that ends too early.
  if (s.ok() && !row_fits(files_, state_, id, *out, run_of(id))) s = Status::UnexpectedEof();
  return s;
}

// Two keys may share a hash, so an index hit is only a candidate: the stored key is compared
// before any value is read, and a mismatch returns nullptr.
const std::string* Store::lookup(std::string_view key) {
  uint64_t h = key_hash(key);
  if (const std::string* hit = cache_.get(h)) return hit;
  std::optional<uint32_t> id = state_.find(h);
  if (!id) return nullptr;
  if (const LoggedRecord* r = logged(*id)) {
    if (r->key != key) return nullptr;
    // The value is cached if the cache admits its size; otherwise the pointer is into logged_
    // itself.
    return cache_.admits(r->value.size()) ? cache_.put(h, r->value) : &r->value;
  }
  RecordEntry e = entry(*id);
  // key_scratch_ is reused between lookups so a short key costs no allocation each time.
  unwrap_read(*id, files_.read_key(e, &key_scratch_), kKeyUnread);
  const bool same = key_scratch_ == key;
  // A long key's buffer is not kept for the instance's life.
  if (key_scratch_.capacity() > kKeptScratch) std::string().swap(key_scratch_);
  if (!same) return nullptr;
  std::string value;
  unwrap_read(*id, files_.read_value(e, &value), kValueUnread);
  if (!cache_.admits(value.size())) {
    // The returned pointer stays valid until the next lookup swaps again or drop_uncached empties
    // it.
    uncached_.swap(value);  // the previous one goes with `value`
    return &uncached_;
  }
  return cache_.put(h, std::move(value));
}

Status Store::apply_put(std::string_view key, std::string value) {
  const uint64_t h = key_hash(key);
  // The new record takes the next id, which equals the count of records so far.
  const uint32_t id = state_.record_count;
  const auto key_len = static_cast<uint32_t>(key.size());
  const auto val_len = static_cast<uint32_t>(value.size());
  if (read_only()) {
    logged_.insert_or_assign(id, LoggedRecord{std::string(key), value});
  } else {
    // The record is written before any state changes: on failure the function returns with state,
    // cache and counters untouched.
    Status s = files_.ensure_capacity(id);
    if (s.ok()) s = files_.append_record(id, state_.next_entry(key_len, val_len), key, value);
    if (!s.ok()) return s;
  }
  // A retired id means the hash already had a record, so the set of keys is unchanged; only a hash
  // new to the index counts as a key-set change.
  if (std::optional<uint32_t> retired = state_.apply_put(h, key_len, val_len)) {
    if (read_only()) retire_logged(*retired);
  } else {
    ++key_set_changes_;
  }
  // The new value goes into the cache at once, so the next lookup of this key is a hit.
  cache_.put(h, std::move(value));
  return Status();
}

bool Store::apply_delete(std::string_view key) {
  const uint64_t h = key_hash(key);
  std::optional<uint32_t> retired = state_.apply_delete(h);
  // With no current record nothing is touched, neither counter nor cache.
  if (!retired) return false;
  ++key_set_changes_;
  cache_.remove(h);
  if (read_only()) retire_logged(*retired);
  return true;
}

Status Store::write_records(const PutBatch& batch, uint32_t first, uint64_t keys_at,
                            uint64_t vals_at, bool skip_same) {
  // The end row is computed in 64 bits so first plus the batch size cannot wrap around uint32_t.
  Status s = files_.ensure_rows(first, uint64_t{first} + batch.size());
  if (!s.ok()) return s;
  std::vector<RecordEntry> entries;
  entries.reserve(batch.size());
  // Records are laid out back to back: keys_at 100 with key lengths 3 and 5 gives key offsets 100
  // and 103, leaving keys_at at 108.
  for (auto [key_len, val_len] : batch.lengths) {
    entries.push_back({keys_at, key_len, vals_at, val_len});
    keys_at += key_len;
    vals_at += val_len;
  }
  return files_.append_records(first, entries, batch.keys, batch.values, skip_same);
}

Status Store::apply_batch(const PutBatch& batch) {
  const size_t n = batch.size();
  if (n == 0) return Status();
  RecordFold fold(state_.record_count, state_.keys_end, state_.vals_end);
  fold.reserve(n);
  std::vector<uint64_t> hashes;
  hashes.reserve(n);
  batch.for_each([&](std::string_view key, std::string_view value) {
    hashes.push_back(key_hash(key));
    fold.put(hashes.back(), static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size()));
  });
  // All the state change takes is had before the write: from the write on
  // nothing may fail.
  state_.prepare(&fold, run_on_two_threads);
  Status s = write_records(batch, state_.record_count, state_.keys_end, state_.vals_end);
  if (!s.ok()) return s;
  // One change is counted for the whole batch however many of its keys are new.
  if (fold.new_put_hashes() > 0) ++key_set_changes_;
  state_.apply(&fold);
  // The cache is emptied for these keys rather than filled; the next lookup reads the new value
  // from the files.
  for (uint64_t h : hashes) cache_.remove(h);
  return Status();
}

Status Store::follow(std::span<const WalEntryView> entries) {
  // The room check comes first, so a log too long for the table changes nothing.
  if (!state_.has_room_for(entries.size())) {
    return damaged(state_.record_count, "the log holds more records than a table can");
  }
  if (read_only()) {
    for (const WalEntryView& entry : entries) {
      if (entry.type == WalEntry::Type::kPut) {
        unwrap(apply_put(entry.key, std::string(entry.value)));
      } else {
        apply_delete(entry.key);
      }
    }
    return Status();
  }
  // A few frames at a time, mostly: the index entries of a block of them
  // are asked for before the first is changed.
  constexpr size_t kBlock = 16;
  // Hashes for one block live on the stack; a single entry is not worth a prefetch.
  uint64_t hashes[kBlock];
  for (size_t at = 0; at < entries.size(); at += kBlock) {
    const std::span<const WalEntryView> block =
        entries.subspan(at, std::min(kBlock, entries.size() - at));
    for (size_t i = 0; i < block.size(); ++i) hashes[i] = key_hash(block[i].key);
    if (block.size() > 1) state_.index.prefetch({hashes, block.size()}, true);
    for (size_t i = 0; i < block.size(); ++i) {
      const WalEntryView& entry = block[i];
      const uint64_t h = hashes[i];
      if (entry.type == WalEntry::Type::kPut) {
        if (!state_.apply_put(h, static_cast<uint32_t>(entry.key.size()),
                              static_cast<uint32_t>(entry.value.size()))) {
          ++key_set_changes_;
        }
      } else if (state_.apply_delete(h)) {
        ++key_set_changes_;
      }
      // Every touched hash leaves the cache: its value was written by another process and is not
      // read here.
      cache_.remove(h);
    }
  }
  // The files are told the new ends only after the state took every entry.
  return files_.follow(state_.record_count, state_.keys_end, state_.vals_end);
}

// Only the hash is checked, so a different key with the same hash also answers true.
bool Store::names(std::string_view key) const { return state_.find(key_hash(key)).has_value(); }

bool Store::contains(std::string_view key) const {
  const uint64_t h = key_hash(key);
  // A cached value was read for this very key.
  if (cache_.contains(h)) return true;
  std::optional<uint32_t> id = state_.find(h);
  if (!id) return false;
  if (const LoggedRecord* r = logged(*id)) return r->key == key;
  RecordEntry e = entry(*id);
  // Comparing lengths first spares reading a key that cannot match.
  if (e.key_len != key.size()) return false;
  std::string stored;
  unwrap_read(*id, files_.read_key(e, &stored), kKeyUnread);
  return stored == key;
}

void Store::read_record(uint32_t id, std::string* key, std::string* value) const {
  if (const LoggedRecord* r = logged(id)) {
    *key = r->key;
    if (value != nullptr) *value = r->value;
    return;
  }
  RecordEntry e = entry(id);
  unwrap_read(id, files_.read_key(e, key), kKeyUnread);
  if (value != nullptr) unwrap_read(id, files_.read_value(e, value), kValueUnread);
}

Status Store::read_live(uint32_t id, std::string* key, std::string* value) const {
  if (const LoggedRecord* r = logged(id)) {
    *key = r->key;
    if (value != nullptr) *value = r->value;
    return Status();
  }
  // A failed system call is no damage: it comes back as it is.
  auto read_failed = [&](const Status& s, const char* why) {
    // A nonzero code is a failed system call and is returned unchanged; code 0 means the file
    // ended early, which is damage.
    return s.code() != 0 ? s : damaged(id, why);
  };
  RecordEntry e;
  if (!files_.read_entry(id, &e).ok()) return damaged(id, "its row lies outside offsets.bin");
  if (!row_fits(files_, state_, id, e, run_of(id))) {
    return damaged(id, "its row is not where appending left it");
  }
  Status s = files_.read_key(e, key);
  if (!s.ok()) return read_failed(s, kKeyUnread);
  if (!valid_utf8(*key)) return damaged(id, "its key is not valid UTF-8");
  if (value != nullptr) {
    s = files_.read_value(e, value);
    if (!s.ok()) return read_failed(s, kValueUnread);
  }
  return Status();
}

// For ids {4, 9, 12} whose keys the index maps to 4, 9 and 15, the result is 2.
size_t Store::named_prefix(std::span<const uint32_t> ids,
                           const std::vector<std::string>& keys) const {
  std::vector<uint64_t> hashes(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) hashes[i] = key_hash(keys[i]);
  std::vector<uint32_t> named(ids.size());
  state_.index.find_many(hashes, named.data());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (named[i] != ids[i]) return i;
  }
  return ids.size();
}

Status Store::scan(const Bitmap& walk, uint32_t from, const ScanLimits& limits,
                   ScanChunk* out) const {
  out->keys.clear();
  out->values.clear();
  out->ids.clear();
  out->done = true;
  size_t bytes = 0;
  std::string key, value, current;
  Status damage;
  // Ends the chunk at `id` with what came before it; met first, `s` fails it.
  auto stop_at = [&](uint32_t id, const Status& s) {
    if (out->keys.empty()) {
      damage = s;
    } else {
      out->next = id;
      out->done = false;
    }
    return false;
  };
  walk.for_each_from(from, [&](uint32_t id) {
    // Limits are checked before the next record is read and only once the chunk holds one, so a
    // readable record always makes progress even when it alone exceeds max_bytes.
    if (!out->keys.empty() &&
        (out->keys.size() >= limits.max_records || bytes >= limits.max_bytes)) {
      out->next = id;
      out->done = false;
      return false;
    }
    uint32_t at = id;
    if (state_.live.contains(id)) {
      Status s = read_live(id, &key, limits.values ? &value : nullptr);
      if (!s.ok()) return stop_at(id, s);
    } else {
      // Overwritten since the walk began: the key is read where it was,
      // the value where it is now.
      Status s = read_live(id, &key, nullptr);
      if (!s.ok()) return stop_at(id, s);
      std::optional<uint32_t> now = state_.find(key_hash(key));
      if (!now) return true;  // removed: the caller's counters end the walk
      at = *now;
      s = read_live(at, &current, limits.values ? &value : nullptr);
      if (!s.ok()) return stop_at(id, s);
      if (current != key) return true;  // another key of the same hash took its place
    }
    bytes += key.size() + value.size();
    out->ids.push_back(at);
    out->keys.push_back(std::move(key));
    if (limits.values) out->values.push_back(std::move(value));
    return true;
  });
  // Checked after the walk so all keys are looked up at once. If the very first record is unnamed
  // the scan fails; otherwise the chunk is cut before it and next points at it, so the following
  // call meets it first and fails there.
  const size_t named = named_prefix(out->ids, out->keys);
  if (named < out->ids.size()) {
    if (named == 0) return damaged(out->ids[0], kUnnamed);
    out->keys.resize(named);
    if (limits.values) out->values.resize(named);
    out->next = out->ids[named];
    out->ids.resize(named);
    out->done = false;
  }
  // Empty unless stop_at met damage with nothing yet in the chunk.
  return damage;
}

bool Store::last_record(std::string* key, std::string* value) const {
  // With no live record, key and value are left untouched.
  if (state_.live.cardinality() == 0) return false;
  const uint32_t id = state_.live.maximum();
  read_record(id, key, value);
  // Its key is handed out as text, then deleted by: it must be the record's.
  if (damage_errors_ && !valid_utf8(*key)) panic(damaged(id, "its key is not valid UTF-8"));
  if (damage_errors_ && state_.index.find(key_hash(*key)) != id) panic(damaged(id, kUnnamed));
  return true;
}

std::vector<std::string> Store::keys() const {
  std::vector<std::string> out;
  // len() is the live count, so out never grows past this reservation.
  out.reserve(static_cast<size_t>(len()));
  KeyReader reader(files_, &out);
  // Records known only from the log come after every record in the files.
  state_.live.for_each([&](uint32_t id) {
    if (const LoggedRecord* r = logged(id)) {
      // The reader is finished before a logged key is appended, so keys it still holds reach out
      // first and id order is kept.
      unwrap(reader.finish());
      out.push_back(r->key);
    } else {
      unwrap(reader.add(entry(id)));
    }
  });
  unwrap(reader.finish());
  return out;
}

void Store::salvage(const std::function<void(const std::string&, const std::string&)>& keep,
                    const std::function<void(uint32_t, const char*)>& lose) const {
  // The id-to-hash map is built once from the index; a live id with no entry is passed as null for
  // record_damage to judge.
  const HashMap<uint32_t, uint64_t> named = hashes_by_id(state_.index);
  std::string key, value;
  state_.live.for_each([&](uint32_t id) {
    if (const LoggedRecord* r = logged(id)) return keep(r->key, r->value);
    auto it = named.find(id);
    const char* damage = record_damage(files_, state_, run_of(id), id,
                                       it == named.end() ? nullptr : &it->second, &key, &value);
    if (damage == nullptr) {
      keep(key, value);
    } else {
      lose(id, damage);
    }
  });
}

StoreStats Store::stats() const {
  StoreStats st;
  st.records = state_.counts();
  state_.live.for_each([&](uint32_t id) {
    if (const LoggedRecord* r = logged(id)) {
      st.live_bytes += r->key.size() + r->value.size();
    } else if (RecordEntry e; files_.read_entry(id, &e).ok()) {
      st.live_bytes += uint64_t{e.key_len} + e.val_len;
    }
  });
  st.cache_entries = cache_.size();
  st.cache_capacity = cache_.capacity();
  st.cache_bytes = cache_.bytes();
  st.cache_bytes_capacity = cache_.byte_capacity();
  (void)files_.lengths(&st.keys_file_bytes, &st.vals_file_bytes, &st.table_file_bytes);
  return st;
}

}  // namespace corvid
