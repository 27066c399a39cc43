// The two presets of the writer's policy decide what they name, each where
// the store is opened: the claim, when appends reach the data files, and
// what a replay leaves in the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "db_util.h"
#include "format/file_names.h"
#include "store/db.h"
#include "temp_dir.h"

namespace corvid {
namespace {

uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Status open_db(const std::string& dir, const WriterPolicy& policy, std::unique_ptr<Db>* out) {
  return Db::open(dir, {.cache_size = 100, .policy = policy}, out);
}

TEST(PolicyTest, ContractModuleSharesTheClaimThePackageKeepsIt) {
  const WriterPolicy shared = WriterPolicy::contract_module();
  const WriterPolicy exclusive = WriterPolicy::package();
  const std::string dir = temp_dir();
  std::unique_ptr<Db> a, b, c;
  ASSERT_TRUE(open_db(dir, shared, &a).ok());
  ASSERT_TRUE(open_db(dir, shared, &b).ok());
  EXPECT_EQ(open_db(dir, exclusive, &c).kind(), ErrorKind::kWouldBlock);
  a.reset();
  b.reset();
  ASSERT_TRUE(open_db(dir, exclusive, &a).ok());
  EXPECT_EQ(open_db(dir, shared, &b).kind(), ErrorKind::kWouldBlock);
  EXPECT_EQ(open_db(dir, exclusive, &b).kind(), ErrorKind::kWouldBlock);
}

TEST(PolicyTest, PackageHoldsAppendsTheContractModuleWritesThrough) {
  for (bool package : {false, true}) {
    const std::string dir = temp_dir();
    const std::string keys = dir + "/" + std::string(kKeysFile);
    std::unique_ptr<Db> db;
    ASSERT_TRUE(
        open_db(dir, package ? WriterPolicy::package() : WriterPolicy::contract_module(), &db)
            .ok());
    ASSERT_TRUE(db->set_bytes("key", "value").ok());
    EXPECT_EQ(size_of(keys), package ? 0u : 3u) << package;
    EXPECT_EQ(value_of(*db, "key"), "value");  // read from memory while held
    ASSERT_TRUE(db->flush_log().ok());         // writes held appends out
    EXPECT_EQ(size_of(keys), 3u) << package;
  }
}

TEST(PolicyTest, ContractModuleReplaysIntoAWarmCacheThePackageACold) {
  for (bool package : {false, true}) {
    const WriterPolicy policy = package ? WriterPolicy::package() : WriterPolicy::contract_module();
    const std::string dir = temp_dir();
    std::unique_ptr<Db> db;
    ASSERT_TRUE(open_db(dir, policy, &db).ok());
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(db->set_bytes(key, "v").ok());
    bool found = false;
    ASSERT_TRUE(db->delete_key("b", &found).ok());
    db.reset();  // no persist: the reopen replays the log
    ASSERT_TRUE(open_db(dir, policy, &db).ok());
    uint64_t entries = 0, capacity = 0;
    ASSERT_TRUE(db->cache_stats(&entries, &capacity).ok());
    EXPECT_EQ(entries, package ? 0u : 2u) << package;
    EXPECT_EQ(value_of(*db, "a"), "v");
    EXPECT_EQ(value_of(*db, "b"), "<none>");
  }
}

}  // namespace
}  // namespace corvid
