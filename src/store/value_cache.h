// Copies of recently used values, keyed by KeyHash, with least-recently-used
// replacement. Every insert, replacement and hit makes an entry the most
// recent; an insert of a new hash into a full cache first evicts the least
// recent entry, and an insert that would take the values past the byte bound
// evicts the least recent entries until it fits. The entries are kept in
// recency order, so eviction costs constant time per entry evicted whatever
// the capacity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/hash_map.h"

namespace corvid {

// What a cache may hold.
struct CacheLimits {
  static constexpr uint64_t kNoByteBound = UINT64_MAX;

  uint64_t entries = 0;
  // The values' bytes together; a value larger than this is not cached.
  // 0 caches nothing.
  uint64_t bytes = kNoByteBound;
  // Whether 0 entries still holds one (the last put), or holds nothing.
  bool one_at_zero = true;
  // Whether the table is reserved for `entries` up front: an entry count
  // beyond the table's range panics with "Hash table capacity overflow",
  // one whose memory cannot be had throws std::bad_alloc. Otherwise the
  // table grows as entries come, and any count is taken.
  bool reserve = true;
};

class ValueCache {
 public:
  // `capacity` entries, no byte bound, one held at 0.
  explicit ValueCache(uint64_t capacity, bool reserve = true)
      : ValueCache(CacheLimits{.entries = capacity, .reserve = reserve}) {}
  explicit ValueCache(const CacheLimits& limits);

  // The cached value for h, now the most recent, or nullptr. The pointer
  // stays valid until the next change to the cache.
  const std::string* get(uint64_t h);
  // Whether a value of `size` bytes would be cached by put.
  bool admits(size_t size) const { return !holds_nothing_ && size <= byte_capacity_; }
  // Inserts or replaces the value for h and returns the stored copy; a value
  // the cache does not admit drops the entry for h instead, evicting nothing
  // else, and gives nullptr.
  const std::string* put(uint64_t h, std::string value);
  void remove(uint64_t h);
  // Room for n more entries, within the capacity: puts of them do not move
  // the entries.
  void reserve(size_t n);
  // Whether h has an entry; its recency is left as it is.
  bool contains(uint64_t h) const { return where_.contains(h); }
  void clear();

  size_t size() const { return where_.size(); }
  uint64_t capacity() const { return capacity_; }
  // The bytes of the values held, and their bound.
  uint64_t bytes() const { return bytes_; }
  uint64_t byte_capacity() const { return byte_capacity_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Slot {
    uint64_t hash = 0;
    std::string value;
    uint32_t prev = kNone;  // towards the least recent
    uint32_t next = kNone;  // towards the most recent; the free list's link
  };

  void unlink(uint32_t slot);
  void link_most_recent(uint32_t slot);
  uint32_t take_free_slot();
  // Unlinks `slot`, releases its value and puts it on the free list.
  void free_slot(uint32_t slot);
  // Drops the least recent entry; the cache must not be empty.
  void evict_oldest();

  const uint64_t capacity_;
  const uint64_t byte_capacity_;
  const bool holds_nothing_;
  HashMap<uint64_t, uint32_t> where_;  // hash -> slot
  std::vector<Slot> slots_;
  uint64_t bytes_ = 0;  // of the linked slots' values
  uint32_t oldest_ = kNone;
  uint32_t newest_ = kNone;
  uint32_t free_ = kNone;
};

}  // namespace corvid
