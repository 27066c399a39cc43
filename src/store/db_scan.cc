// Iteration over a store as a dict is iterated: overwrites may happen while
// it runs (each key is still met once, with its current value), a key added
// or removed ends it. It walks a copy of the live ids taken at its start;
// data files are append-only between vacuums, so every id of the copy still
// names its key's bytes, and a vacuum (here or in another process) ends it.
#include "store/db.h"

namespace corvid {

Status Db::begin_scan(ScanCursor* cursor) {
  Status s = usable();
  if (s.ok()) s = follow();
  if (!s.ok()) return s;
  // Counted before the copy is taken: an automatic vacuum checks the count
  // under the store lock, so it either runs before the copy or waits.
  iterations_open_.fetch_add(1, std::memory_order_acq_rel);
  restart_scan(cursor);
  return Status();
}

void Db::restart_scan(ScanCursor* cursor) {
  SharedLock lock(store_mu_);
  cursor->ids = store_->state().live.copy();
  // Read with the store lock held: no change is half counted.
  cursor->changes = changes();
  cursor->key_sets = key_set_changes_.load(std::memory_order_acquire);
  cursor->renumberings = renumberings_.load(std::memory_order_acquire);
}

Status Db::scan(const ScanCursor& cursor, uint32_t from, const ScanLimits& limits, ScanChunk* out,
                ScanEnd* end) {
  Status s = usable();
  if (!s.ok()) return s;
  LongCall long_call(&long_calls_);
  SharedLock lock(store_mu_);
  *end = scan_ends(cursor);
  if (*end != ScanEnd::kNone) return Status();
  out->changes = changes();
  return store_->scan(cursor.ids, from, limits, out);
}

Status Db::refresh(std::string_view key, uint32_t id, std::string* value, bool* found) {
  *found = true;
  Status s = usable();
  if (!s.ok()) return s;
  {
    SharedLock lock(store_mu_);
    if (store_->current_at(key, id)) return Status();
  }
  // A lookup moves the cache: the lock is taken exclusively.
  ExclusiveLock lock(store_mu_);
  const std::string* current = store_->lookup(key);
  *found = current != nullptr;
  if (*found) *value = *current;
  return Status();
}

void Db::reloaded(const Store& before, bool renumbered) {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (renumbered) {
    renumberings_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // Another process persisted, or a holder died: the ids stand, and an
  // iteration goes on unless the keys differ.
  const KeyIndex& was = before.state().index;
  const KeyIndex& now = store_->state().index;
  bool same = iterations_open() > 0 && was.size() == now.size();
  if (same) {
    was.for_each([&](uint64_t h, uint32_t) { same = same && now.find(h) != KeyIndex::kNone; });
  }
  if (!same) key_set_changes_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace corvid
