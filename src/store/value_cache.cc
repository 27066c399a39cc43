/*
 * Keeps the cache's entries in a vector of slots, found through a hash map from hash to slot
 * index. The live slots are chained, by index, into a doubly linked recency list running from
 * oldest_ to newest_. Freed slots are chained through their next field into a free list, which
 * take_free_slot uses before it grows the vector. put finds or claims a slot and takes it off the
 * list while it evicts others for byte room, then links it as newest; get moves each hit to the
 * newest end.
 */
#include "store/value_cache.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>
#include <stdexcept>

#include "store/panic.h"

namespace corvid {

namespace {

// Whether a table for `capacity` entries can be described at all: its bucket
// count and byte size must not overflow.
bool table_fits(uint64_t capacity) {
  if (capacity > SIZE_MAX / 8) return false;
  // The table gets at least capacity*8/7 buckets, rounded up to a power of two: 100 entries give
  // 800/7 = 114, so 128 buckets.
  uint64_t buckets = capacity < 8 ? 8 : std::bit_ceil(capacity * 8 / 7);
  if (buckets == 0) return false;
  constexpr uint64_t kBytesPerBucket = sizeof(std::pair<uint64_t, uint32_t>) + 1;
  // Each bucket costs one hash/slot pair plus one byte, and the total must stay within
  // PTRDIFF_MAX.
  return buckets <= static_cast<uint64_t>(PTRDIFF_MAX) / kBytesPerBucket;
}

}  // namespace

ValueCache::ValueCache(const CacheLimits& limits)
    : capacity_(limits.entries),
      byte_capacity_(limits.bytes),
      holds_nothing_(limits.bytes == 0 || (limits.entries == 0 && !limits.one_at_zero)),
      where_(0, new_seeded_hash()) {
  // Without reserve the table grows on demand, so the capacity is never checked here.
  if (!limits.reserve) return;
  if (!table_fits(capacity_)) {
    panic(Status::Custom(ErrorKind::kCapacityOverflow, "Hash table capacity overflow"));
  }
  try {
    where_.reserve(static_cast<size_t>(capacity_));
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
}

void ValueCache::unlink(uint32_t slot) {
  Slot& s = slots_[slot];
  if (s.prev != kNone) {
    slots_[s.prev].next = s.next;
  } else {
    oldest_ = s.next;
  }
  if (s.next != kNone) {
    slots_[s.next].prev = s.prev;
  } else {
    newest_ = s.prev;
  }
  s.prev = s.next = kNone;
}

void ValueCache::link_most_recent(uint32_t slot) {
  Slot& s = slots_[slot];
  s.prev = newest_;
  s.next = kNone;
  if (newest_ != kNone) {
    slots_[newest_].next = slot;
  } else {
    oldest_ = slot;
  }
  newest_ = slot;
}

uint32_t ValueCache::take_free_slot() {
  if (free_ != kNone) {
    uint32_t slot = free_;
    free_ = slots_[slot].next;
    slots_[slot].next = kNone;
    return slot;
  }
  slots_.emplace_back();
  return static_cast<uint32_t>(slots_.size() - 1);
}

const std::string* ValueCache::get(uint64_t h) {
  auto it = where_.find(h);
  if (it == where_.end()) return nullptr;
  uint32_t slot = it->second;
  // The newest entry is already in place, so it needs no relinking.
  if (slot != newest_) {
    unlink(slot);
    link_most_recent(slot);
  }
  return &slots_[slot].value;
}

const std::string* ValueCache::put(uint64_t h, std::string value) {
  const size_t size = value.size();
  if (!admits(size)) {
    // Dropping the old entry keeps get from returning an outdated value for h.
    remove(h);
    return nullptr;
  }
  auto it = where_.find(h);
  uint32_t slot;
  if (it != where_.end()) {
    slot = it->second;
    unlink(slot);
    bytes_ -= slots_[slot].value.size();
  } else {
    // With capacity 0 and one_at_zero, the first put finds oldest_ at kNone and takes a free slot;
    // each later new hash reuses the oldest slot, so exactly one entry stays.
    if (where_.size() >= capacity_ && oldest_ != kNone) {
      // The least recent entry's slot takes the new one.
      slot = oldest_;
      unlink(slot);
      bytes_ -= slots_[slot].value.size();
      where_.erase(slots_[slot].hash);
    } else {
      slot = take_free_slot();
    }
    try {
      where_.emplace(h, slot);
    } catch (...) {
      // The slot goes back empty onto the free list, and the exception is rethrown with the map
      // unchanged.
      slots_[slot].value = std::string();
      slots_[slot].next = free_;
      free_ = slot;
      throw;
    }
    slots_[slot].hash = h;
  }
  // The slot is out of the list meanwhile, so only others are evicted; the
  // value fits alone, as it was admitted.
  while (size > byte_capacity_ - bytes_) evict_oldest();
  slots_[slot].value = std::move(value);
  bytes_ += size;
  link_most_recent(slot);
  return &slots_[slot].value;
}

void ValueCache::remove(uint64_t h) {
  auto it = where_.find(h);
  if (it == where_.end()) return;
  uint32_t slot = it->second;
  where_.erase(it);
  free_slot(slot);
}

void ValueCache::evict_oldest() {
  const uint32_t slot = oldest_;
  where_.erase(slots_[slot].hash);
  free_slot(slot);
}

void ValueCache::free_slot(uint32_t slot) {
  unlink(slot);
  Slot& s = slots_[slot];
  bytes_ -= s.value.size();
  s.value = std::string();
  s.next = free_;
  free_ = slot;
}

void ValueCache::reserve(size_t n) {
  const uint64_t most = std::max<uint64_t>(capacity_, 1);
  // Growth is capped at the capacity, with 1 as the floor for the one entry held at zero.
  slots_.reserve(static_cast<size_t>(std::min<uint64_t>(most, slots_.size() + n)));
}

void ValueCache::clear() {
  where_.clear();
  slots_.clear();
  bytes_ = 0;
  oldest_ = newest_ = free_ = kNone;
}

}  // namespace corvid
