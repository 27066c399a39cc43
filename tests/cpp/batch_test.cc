// The calls the corvid package adds: batches, scans, pops, clear and the
// durability levels, each checked against what a reopen finds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "db_util.h"
#include "store/db.h"
#include "temp_dir.h"

namespace corvid {
namespace {

// A file that cannot be stat'ed counts as 0 bytes, so a missing file reads as empty.
uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::unique_ptr<Db> open_db(const std::string& dir, Durability d = Durability::kBuffered) {
  std::unique_ptr<Db> db;
  // A failed open is recorded without stopping the test, and the returned pointer stays empty.
  EXPECT_TRUE(Db::open(dir, {.cache_size = 100, .durability = d}, &db).ok());
  return db;
}

PutBatch batch_of(std::initializer_list<std::pair<std::string, std::string>> items) {
  PutBatch b;
  // Items are added in order and duplicates are kept, so a batch can carry two values for one key.
  for (const auto& [k, v] : items) b.add(k, v);
  return b;
}

// Every live record, in order, through scans of `per_chunk` records.
std::vector<std::pair<std::string, std::string>> scan_all(Db& db, size_t per_chunk) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanLimits limits{true, per_chunk, 1 << 20};
  ScanChunk chunk;
  ScanCursor cursor;
  EXPECT_TRUE(db.begin_scan(&cursor).ok());
  uint32_t from = 0;
  for (;;) {
    // Preset to a value other than kNone, so the check below passes only if scan sets it.
    Db::ScanEnd end = Db::ScanEnd::kRenumbered;
    EXPECT_TRUE(db.scan(cursor, from, limits, &chunk, &end).ok());
    EXPECT_EQ(end, Db::ScanEnd::kNone);
    for (size_t i = 0; i < chunk.keys.size(); ++i) out.emplace_back(chunk.keys[i], chunk.values[i]);
    if (chunk.done) {
      db.end_scan();
      return out;
    }
    // Each chunk resumes at the position where the previous one stopped.
    from = chunk.next;
  }
}

TEST(BatchTest, PutManyIsOneWritePerFileAndReplays) {
  std::string dir = temp_dir() + "/s";
  {
    auto db = open_db(dir);
    ASSERT_TRUE(db->set_bytes("a", "old").ok());
    ASSERT_TRUE(db->put_many(batch_of({{"b", "22"}, {"a", "1"}, {"c", ""}, {"b", "2"}})).ok());
    EXPECT_EQ(value_of(*db, "a"), "1");  // the cached "old" went with the batch
    EXPECT_EQ(value_of(*db, "b"), "2");
    // One byte for "a" from set_bytes, then one each for b, a, c and b from the batch.
    EXPECT_EQ(size_of(dir + "/keys.bin"), 5u);
    EXPECT_EQ(size_of(dir + "/vals.bin"), 3u + 2 + 1 + 0 + 1);
    uint64_t n = 0;
    ASSERT_TRUE(db->len(&n).ok());
    EXPECT_EQ(n, 3u);
  }
  // Not persisted: the log replays the batch, over the bytes it wrote.
  auto db = open_db(dir);
  EXPECT_EQ(scan_all(*db, 2),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", ""}, {"b", "2"}}));
  // Still 7 bytes: replaying the log appended no second copy of the batch's values.
  EXPECT_EQ(size_of(dir + "/vals.bin"), 7u);
}

TEST(BatchTest, DeleteManyLogsOnlyPresentKeys) {
  std::string dir = temp_dir() + "/s";
  auto db = open_db(dir, Durability::kFlush);
  ASSERT_TRUE(db->put_many(batch_of({{"a", "1"}, {"b", "2"}, {"c", "3"}})).ok());
  const uint64_t log_before = size_of(dir + "/wal.bin");
  std::vector<std::string_view> absent = {"x", "y"};
  // Preset to a nonzero value, so the check shows that delete_many writes the 0.
  uint64_t deleted = 7;
  ASSERT_TRUE(db->delete_many(absent, &deleted).ok());
  EXPECT_EQ(deleted, 0u);
  // With kFlush every logged call reaches the file, so an unchanged size means nothing was logged.
  EXPECT_EQ(size_of(dir + "/wal.bin"), log_before);
  const uint64_t changes = db->changes();
  // "x" is absent and "a" repeats, so only a and c count: 2 deletions.
  std::vector<std::string_view> keys = {"a", "x", "c", "a"};
  ASSERT_TRUE(db->delete_many(keys, &deleted).ok());
  EXPECT_EQ(deleted, 2u);
  EXPECT_GT(db->changes(), changes);
  db.reset();
  db = open_db(dir);
  EXPECT_EQ(scan_all(*db, 10), (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
}

TEST(BatchTest, ScanStopsAtItsLimitsAndSeesChanges) {
  std::string dir = temp_dir() + "/s";
  auto db = open_db(dir);
  PutBatch b;
  for (int i = 0; i < 50; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%d", i);
    // Key k<i> gets a value of i 'v' bytes, so k49's value is 49 bytes long.
    b.add(key, std::string(i, 'v'));
  }
  ASSERT_TRUE(db->put_many(b).ok());
  bool found = false;
  ASSERT_TRUE(db->delete_key("k7", &found).ok());
  auto all = scan_all(*db, 3);
  ASSERT_EQ(all.size(), 49u);
  // Deleting k7 shifts every later key down by one, so position 7 holds k8.
  EXPECT_EQ(all[7].first, "k8");
  EXPECT_EQ(all[48].second, std::string(49, 'v'));

  // A byte limit hands out at least one record.
  ScanChunk chunk;
  ScanCursor cursor;
  ASSERT_TRUE(db->begin_scan(&cursor).ok());
  EXPECT_EQ(db->iterations_open(), 1u);
  Db::ScanEnd end = Db::ScanEnd::kRenumbered;
  // The 1-byte limit stops the chunk after its first record, and values are left out.
  ASSERT_TRUE(db->scan(cursor, 0, {false, 100, 1}, &chunk, &end).ok());
  EXPECT_EQ(chunk.keys.size(), 1u);
  EXPECT_TRUE(chunk.values.empty());
  EXPECT_FALSE(chunk.done);

  // An overwrite: the key is met once, at its old place, with its new value.
  ASSERT_TRUE(db->set_bytes("k9", "new nine").ok());
  // These 9 records are k1 to k10 without k7, so k9 falls at index 7; ids 0 to 49 went to the
  // batch, so the overwrite was given id 50.
  ASSERT_TRUE(db->scan(cursor, chunk.next, {true, 9, 1 << 20}, &chunk, &end).ok());
  EXPECT_EQ(end, Db::ScanEnd::kNone);
  ASSERT_EQ(chunk.keys.size(), 9u);
  EXPECT_EQ(chunk.keys[7], "k9");
  EXPECT_EQ(chunk.values[7], "new nine");
  EXPECT_EQ(chunk.ids[7], 50u);  // where the value was read: the new record

  // A new key ends it; so does a vacuum.
  ASSERT_TRUE(db->set_bytes("new", "x").ok());
  // Adding a key changes the record count, and the open cursor reports that even before the next
  // scan.
  EXPECT_EQ(db->scan_ends(cursor), Db::ScanEnd::kSizeChanged);
  ASSERT_TRUE(db->scan(cursor, chunk.next, {}, &chunk, &end).ok());
  EXPECT_EQ(end, Db::ScanEnd::kSizeChanged);
  db->end_scan();
  ASSERT_TRUE(db->begin_scan(&cursor).ok());
  // A vacuum renumbers the records from 0, so a cursor opened before it cannot resume.
  ASSERT_TRUE(db->vacuum().ok());
  EXPECT_EQ(db->scan_ends(cursor), Db::ScanEnd::kRenumbered);
  db->end_scan();
  // Both scans were ended, so no iteration is left open.
  EXPECT_EQ(db->iterations_open(), 0u);
}

TEST(BatchTest, PopLastAndClear) {
  std::string dir = temp_dir() + "/s";
  auto db = open_db(dir);
  ASSERT_TRUE(db->put_many(batch_of({{"a", "1"}, {"b", "2"}})).ok());
  ASSERT_TRUE(db->set_bytes("a", "3").ok());
  std::string key, value;
  bool found = false;
  // The set_bytes after the batch made "a" the last record, so it is the one popped, with its new
  // value.
  ASSERT_TRUE(db->pop_last(&key, &value, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(key, "a");
  EXPECT_EQ(value, "3");
  bool present = true;
  ASSERT_TRUE(db->contains("a", &present).ok());
  EXPECT_FALSE(present);
  ASSERT_TRUE(db->contains("b", &present).ok());
  EXPECT_TRUE(present);
  uint64_t removed = 0;
  ASSERT_TRUE(db->clear(&removed).ok());
  // Only "b" was left after the pop, so clear removes one record.
  EXPECT_EQ(removed, 1u);
  ASSERT_TRUE(db->pop_last(&key, &value, &found).ok());
  EXPECT_FALSE(found);
  db.reset();
  // The reopen finds the store empty, so both the pop and the clear outlast the reopen.
  db = open_db(dir);
  uint64_t n = 1;
  ASSERT_TRUE(db->len(&n).ok());
  EXPECT_EQ(n, 0u);
}

// Contains reads the key, not the value, and leaves the cache alone.
TEST(BatchTest, ContainsComparesTheStoredKey) {
  std::string dir = temp_dir() + "/s";
  auto db = open_db(dir);
  ASSERT_TRUE(db->put_many(batch_of({{"key", "value"}})).ok());
  uint64_t entries = 9, capacity = 0;
  bool found = false;
  ASSERT_TRUE(db->contains("key", &found).ok());
  EXPECT_TRUE(found);
  ASSERT_TRUE(db->contains("kex", &found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(db->cache_stats(&entries, &capacity).ok());
  // The cache has no entries after either lookup: contains cached nothing.
  EXPECT_EQ(entries, 0u);
}

TEST(BatchTest, FlushDurabilityWritesEveryCallOut) {
  std::string dir = temp_dir() + "/s";
  auto buffered = open_db(dir + "b");
  auto flushed = open_db(dir + "f", Durability::kFlush);
  for (Db* db : {buffered.get(), flushed.get()}) {
    ASSERT_TRUE(db->set_bytes("a", "1").ok());
    bool found = false;
    ASSERT_TRUE(db->delete_key("a", &found).ok());
    ASSERT_TRUE(db->put_many(batch_of({{"b", "2"}})).ok());
  }
  // Buffered durability leaves these three calls in memory, so the log file stays empty.
  EXPECT_EQ(size_of(dir + "b/wal.bin"), 0u);
  EXPECT_GT(size_of(dir + "f/wal.bin"), 0u);
}

TEST(BatchTest, CloseLeavesNothingToReplay) {
  std::string dir = temp_dir() + "/s";
  auto db = open_db(dir, Durability::kSync);
  ASSERT_TRUE(db->put_many(batch_of({{"a", "1"}, {"b", "2"}})).ok());
  ASSERT_TRUE(db->close().ok());
  // Closing leaves the log empty and writes the snapshot, so the reopen has nothing to replay.
  EXPECT_EQ(size_of(dir + "/wal.bin"), 0u);
  EXPECT_GT(size_of(dir + "/snapshot.bin"), 0u);
  db.reset();
  const uint64_t keys = size_of(dir + "/keys.bin");
  db = open_db(dir);
  EXPECT_EQ(value_of(*db, "b"), "2");
  // keys.bin is unchanged after the reopen, since opening appended nothing.
  EXPECT_EQ(size_of(dir + "/keys.bin"), keys);
}

}  // namespace
}  // namespace corvid
