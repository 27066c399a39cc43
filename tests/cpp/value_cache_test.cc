/*
 * Checks ValueCache against two slow reference models. Both are driven by the same seeded random
 * puts, gets, removes and clears over twelve hashes, and their sizes, byte totals and get results
 * are compared after every step. TickModel gives the behaviour bounded by entry count, and
 * LruModel gives the behaviour under CacheLimits, which has both an entry bound and a byte bound.
 * Fixed-case tests then trace capacity zero, eviction by bytes, oversized values, limits that hold
 * nothing, and a capacity too large to allocate.
 */
#include "store/value_cache.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>

#include "store/panic.h"

namespace corvid {
namespace {

// The cache as the tick rule defines it: every put and hit takes a fresh
// tick, and a put of a new hash into a full cache evicts the smallest tick.
class TickModel {
 public:
  explicit TickModel(uint64_t capacity) : capacity_(capacity) {}

  const std::string* get(uint64_t h) {
    auto it = entries_.find(h);
    if (it == entries_.end()) return nullptr;
    it->second.second = ++clock_;
    return &it->second.first;
  }
  void put(uint64_t h, std::string v) {
    ++clock_;
    // A capacity of 0 still holds one entry: the size test always passes then, so only the
    // emptiness check holds off eviction, and the lone entry gives way to the next new hash.
    // Overwriting a hash already cached never evicts.
    if (entries_.size() >= capacity_ && !entries_.empty() && !entries_.count(h)) {
      auto victim = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.second < victim->second.second) victim = it;
      }
      entries_.erase(victim);
    }
    entries_[h] = {std::move(v), clock_};
  }
  void remove(uint64_t h) { entries_.erase(h); }
  // Resetting the clock is harmless because no entry is left to compare ticks against.
  void clear() {
    entries_.clear();
    clock_ = 0;
  }
  size_t size() const { return entries_.size(); }

 private:
  uint64_t capacity_;
  uint64_t clock_ = 0;
  std::map<uint64_t, std::pair<std::string, uint64_t>> entries_;
};

TEST(ValueCacheTest, MatchesTheTickModel) {
  std::mt19937_64 rng(12345);
  // Capacity 0 is included to exercise the one-entry rule in TickModel::put.
  for (uint64_t capacity : {0, 1, 2, 3, 5, 16}) {
    for (int round = 0; round < 20; ++round) {
      ValueCache cache(capacity);
      TickModel model(capacity);
      for (int step = 0; step < 2000; ++step) {
        uint64_t h = rng() % 12;
        int op = static_cast<int>(rng() % 100);
        if (op < 45) {
          std::string v = std::to_string(rng() % 1000);
          cache.put(h, v);
          model.put(h, v);
        } else if (op < 90) {
          const std::string* a = cache.get(h);
          const std::string* b = model.get(h);
          ASSERT_EQ(a == nullptr, b == nullptr) << "capacity " << capacity << " step " << step;
          if (a != nullptr) {
            ASSERT_EQ(*a, *b);
          }
        } else if (op < 99) {
          cache.remove(h);
          model.remove(h);
        } else {
          cache.clear();
          model.clear();
        }
        ASSERT_EQ(cache.size(), model.size());
      }
      // Whatever is cached must agree, without touching recency in the model's favour.
      for (uint64_t h = 0; h < 12; ++h) {
        const std::string* a = cache.get(h);
        const std::string* b = model.get(h);
        ASSERT_EQ(a == nullptr, b == nullptr);
      }
    }
  }
}

TEST(ValueCacheTest, CapacityLimits) {
  ValueCache zero(0);
  zero.put(1, "a");
  zero.put(2, "b");
  EXPECT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero.get(1), nullptr);
  ASSERT_NE(zero.get(2), nullptr);
  EXPECT_EQ(*zero.get(2), "b");

  ValueCache two(2);
  two.put(1, "a");
  two.put(2, "b");
  two.put(1, "c");  // a cached hash never evicts
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(*two.get(1), "c");
}

// A least-recently-used list bounded in entries and in the values' bytes:
// a value over the byte bound, or any value when nothing is held, only
// drops the hash's entry.
class LruModel {
 public:
  explicit LruModel(const CacheLimits& l) : limits_(l) {}

  const std::string* get(uint64_t h) {
    auto it = find(h);
    if (it == order_.end()) return nullptr;
    order_.splice(order_.end(), order_, it);
    return &order_.back().second;
  }
  void put(uint64_t h, std::string v) {
    remove(h);
    // Nothing is held when the byte bound is 0, or when the entry bound is 0 and one_at_zero is
    // off. With one_at_zero on, an entry bound of 0 acts as 1, through the max below.
    const bool nothing = limits_.bytes == 0 || (limits_.entries == 0 && !limits_.one_at_zero);
    // The old value was removed first, so a value too large for the byte bound leaves the hash
    // uncached rather than holding a stale value.
    if (nothing || v.size() > limits_.bytes) return;
    // One pop is enough for the entry bound because remove has already dropped any entry for this
    // hash. The byte bound below may then need several pops.
    if (!order_.empty() && order_.size() >= std::max<uint64_t>(limits_.entries, 1)) pop_oldest();
    order_.emplace_back(h, std::move(v));
    bytes_ += order_.back().second.size();
    while (bytes_ > limits_.bytes) pop_oldest();
  }
  void remove(uint64_t h) {
    auto it = find(h);
    if (it == order_.end()) return;
    bytes_ -= it->second.size();
    order_.erase(it);
  }
  size_t size() const { return order_.size(); }
  uint64_t bytes() const { return bytes_; }

 private:
  using Order = std::list<std::pair<uint64_t, std::string>>;
  // A linear search is enough for twelve hashes and keeps the model plainly correct.
  Order::iterator find(uint64_t h) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (it->first == h) return it;
    }
    return order_.end();
  }
  void pop_oldest() {
    bytes_ -= order_.front().second.size();
    order_.pop_front();
  }

  CacheLimits limits_;
  Order order_;  // least recent first
  uint64_t bytes_ = 0;
};

TEST(ValueCacheTest, MatchesTheByteBoundModel) {
  std::mt19937_64 rng(777);
  for (uint64_t entries : {0, 1, 3, 16}) {
    for (uint64_t bytes : {0, 1, 7, 40, 1000}) {
      for (bool one_at_zero : {true, false}) {
        const CacheLimits limits{entries, bytes, one_at_zero, /*reserve=*/false};
        ValueCache cache(limits);
        LruModel model(limits);
        for (int step = 0; step < 3000; ++step) {
          uint64_t h = rng() % 12;
          int op = static_cast<int>(rng() % 100);
          if (op < 45) {
            std::string v(rng() % 24, static_cast<char>('a' + step % 26));
            const std::string* stored = cache.put(h, v);
            // put returns the stored value exactly when admits accepts the value's size, and null
            // otherwise.
            ASSERT_EQ(stored != nullptr, cache.admits(v.size()));
            if (stored != nullptr) {
              ASSERT_EQ(*stored, v);
            }
            model.put(h, v);
          } else if (op < 90) {
            const std::string* a = cache.get(h);
            const std::string* b = model.get(h);
            ASSERT_EQ(a == nullptr, b == nullptr) << entries << " " << bytes << " step " << step;
            if (a != nullptr) {
              ASSERT_EQ(*a, *b);
            }
          } else {
            cache.remove(h);
            model.remove(h);
          }
          ASSERT_EQ(cache.size(), model.size());
          ASSERT_EQ(cache.bytes(), model.bytes());
          ASSERT_LE(cache.bytes(), bytes);
        }
        cache.clear();
        EXPECT_EQ(cache.bytes(), 0u);
      }
    }
  }
}

TEST(ValueCacheTest, ByteBound) {
  // With a 10-byte bound, hashes 1 and 2 take 8 bytes and the get makes 2 least recent. Putting 3
  // brings the total to 12, so 2 is evicted and 8 bytes remain.
  ValueCache cache(CacheLimits{.entries = 100, .bytes = 10, .one_at_zero = false});
  cache.put(1, "aaaa");
  cache.put(2, "bbbb");
  ASSERT_NE(cache.get(1), nullptr);  // 2 is now the least recent
  cache.put(3, "cccc");              // 12 bytes: 2 goes
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_EQ(cache.bytes(), 8u);
  EXPECT_EQ(cache.byte_capacity(), 10u);

  // Too large to hold: nothing else is evicted, and an older value of the
  // same hash is not left behind.
  EXPECT_EQ(cache.put(4, std::string(11, 'x')), nullptr);
  // Hash 1 held 4 bytes, and the oversized put drops it, leaving only hash 3 and its 4 bytes.
  EXPECT_EQ(cache.put(1, std::string(11, 'x')), nullptr);
  EXPECT_EQ(cache.get(1), nullptr);
  ASSERT_NE(cache.get(3), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 4u);

  // A replacement that grows its value makes room from the others only.
  cache.put(5, "ee");
  // Hashes 3 (4 bytes) and 5 (2 bytes) are held, with 5 more recent. Replacing 3 with 9 bytes
  // makes 11, so 5 goes as the oldest other entry, and 9 bytes remain.
  cache.put(3, "ccccccccc");
  EXPECT_EQ(cache.get(5), nullptr);
  EXPECT_EQ(*cache.get(3), "ccccccccc");
  EXPECT_EQ(cache.bytes(), 9u);
}

TEST(ValueCacheTest, NothingHeld) {
  for (CacheLimits limits :
       {CacheLimits{.entries = 0, .one_at_zero = false}, CacheLimits{.entries = 5, .bytes = 0}}) {
    ValueCache cache(limits);
    EXPECT_FALSE(cache.admits(0));
    EXPECT_EQ(cache.put(1, "a"), nullptr);
    EXPECT_EQ(cache.put(2, ""), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.get(1), nullptr);
  }
}

TEST(ValueCacheTest, TableBeyondRangePanics) {
  try {
    // A table for UINT64_MAX entries cannot be sized, so construction panics instead of
    // allocating.
    ValueCache huge(UINT64_MAX);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.error().kind(), ErrorKind::kCapacityOverflow);
    EXPECT_EQ(p.error().message(), "Hash table capacity overflow");
  }
}

}  // namespace
}  // namespace corvid
