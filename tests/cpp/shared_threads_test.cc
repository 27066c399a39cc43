// Several processes, each with several threads, on one store: writes,
// reads, iterations, transactions, persists and vacuums at once. Built with
// ThreadSanitizer (make tsan), a race in any child ends it with a report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db_util.h"
#include "store/db.h"
#include "temp_dir.h"

namespace corvid {
namespace {

constexpr int kProcesses = 3;
constexpr int kThreads = 3;
constexpr int kOps = 400;
constexpr int kKeys = 8;  // per thread: each thread's keys are its own

std::string key_of(int process, int thread, int i) {
  std::string k = "p";
  k += std::to_string(process);
  k += 't';
  k += std::to_string(thread);
  k += '-';
  k += std::to_string(i % kKeys);
  return k;
}

std::string value_of_step(int process, int thread, int i) {
  std::string v = std::to_string(process * 1000000 + thread * 10000 + i);
  v.append(static_cast<size_t>(i % 13), 'v');
  return v;
}

// Says why a child's thread stops, for the test's output.
bool failed(const char* what, const Status& s = Status()) {
  std::fprintf(stderr, "process %d: %s: %s\n", static_cast<int>(::getpid()), what,
               s.message().c_str());
  return false;
}

// Walks the store in chunks as the package's iterators do; a vacuum, or
// a key added or removed, meanwhile ends the walk.
bool walk(Db& db) {
  ScanCursor cursor;
  Status s = db.begin_scan(&cursor);
  if (!s.ok()) return failed("begin_scan", s);
  ScanLimits limits;
  limits.values = true;
  limits.max_records = 5;
  uint32_t from = 0;
  for (;;) {
    ScanChunk chunk;
    Db::ScanEnd end = Db::ScanEnd::kNone;
    s = db.scan(cursor, from, limits, &chunk, &end);
    if (!s.ok() || end != Db::ScanEnd::kNone || chunk.done) db.end_scan();
    if (!s.ok()) return failed("scan", s);
    if (end != Db::ScanEnd::kNone || chunk.done) return true;
    from = chunk.next;
  }
}

// One thread of a writer process: its own keys, checked as it goes.
bool write_thread(Db& db, int process, int thread) {
  std::map<std::string, std::string> mine;
  for (int i = 0; i < kOps; ++i) {
    const std::string key = key_of(process, thread, i);
    Status s;
    switch (i % 6) {
      case 0:
      case 1:
        s = db.set_bytes(key, value_of_step(process, thread, i));
        mine[key] = value_of_step(process, thread, i);
        break;
      case 2: {
        bool found = false;
        s = db.delete_key(key, &found);
        if (s.ok() && found != (mine.erase(key) == 1)) return failed("delete found");
        break;
      }
      case 3:
        s = db.begin_transaction();
        if (!s.ok()) return failed("begin_transaction", s);
        for (int j = 0; j < 3; ++j) {
          const std::string k = key_of(process, thread, i + j);
          s = db.set_bytes(k, value_of_step(process, thread, i + j));
          if (!s.ok()) break;
          mine[k] = value_of_step(process, thread, i + j);
        }
        if (Status f = db.finish_transaction(s.ok()); !f.ok()) return failed("commit", f);
        if (!s.ok()) return failed("set in a transaction", s);
        break;
      case 4:
        if (!walk(db)) return false;
        break;
      default:
        if (thread == 0 && i % 60 == 5) {
          s = (i / 60) % 2 == 0 ? db.persist() : db.vacuum();
        } else {
          uint64_t n = 0;
          s = db.len(&n);
        }
    }
    if (!s.ok()) return failed("call", s);
    for (const auto& [k, v] : mine) {
      std::string got = "<none>";
      s = db.get(k, [&](const std::string* value) {
        if (value != nullptr) got = *value;
      });
      if (!s.ok()) return failed("get", s);
      if (got != v) return failed(("read back " + k + ": " + got + " for " + v).c_str());
    }
  }
  return true;
}

// A reader process's thread: reads and walks whatever the writers left.
bool read_thread(Db& db) {
  for (int i = 0; i < kOps; ++i) {
    uint64_t n = 0;
    Status s = db.len(&n);
    if (!s.ok()) return failed("len", s);
    if (i % 4 == 0 && !walk(db)) return false;
    bool found = false;
    s = db.contains(key_of(i % kProcesses, i % kThreads, i), &found);
    if (!s.ok()) return failed("contains", s);
  }
  return true;
}

// Runs in a child: opens the store and drives it from kThreads threads.
int child(const std::string& dir, int process, bool reader) {
  std::unique_ptr<Db> db;
  const OpenOptions options{
      .cache_size = 64, .durability = Durability::kFlush, .policy = WriterPolicy::package()};
  Status s = reader ? Db::open_read_only(dir, 64, &db) : Db::open(dir, options, &db);
  if (!s.ok()) return failed("open", s) ? 0 : 2;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (!(reader ? read_thread(*db) : write_thread(*db, process, t))) failed.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  return failed.load() == 0 ? 0 : 3;
}

// One round: the processes forked, run and checked.
void run_round(const std::string& dir) {
  {
    std::unique_ptr<Db> db;
    const OpenOptions options{.cache_size = 64, .policy = WriterPolicy::package()};
    ASSERT_TRUE(Db::open(dir, options, &db).ok());
  }
  // Forked while this process has no thread of its own.
  std::vector<pid_t> children;
  for (int p = 0; p <= kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child(dir, p, /*reader=*/p == kProcesses));
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << ": " << status;
  }
  // Every thread's last writes, as its own checks saw them.
  std::unique_ptr<Db> db;
  ASSERT_TRUE(Db::open_read_only(dir, 64, &db).ok());
  uint64_t n = 0;
  ASSERT_TRUE(db->len(&n).ok());
  std::map<std::string, std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kOps; ++i) {
        const std::string key = key_of(p, t, i);
        switch (i % 6) {
          case 0:
          case 1:
            expected[key] = value_of_step(p, t, i);
            break;
          case 2:
            expected.erase(key);
            break;
          case 3:
            for (int j = 0; j < 3; ++j) expected[key_of(p, t, i + j)] = value_of_step(p, t, i + j);
            break;
        }
      }
    }
  }
  EXPECT_EQ(n, expected.size());
  for (const auto& [k, v] : expected) EXPECT_EQ(value_of(*db, k), v) << k;
}

// Races show some runs in many: a few rounds, a second or so each.
TEST(SharedThreadsTest, ProcessesOfThreadsWriteReadWalkAndCommitTogether) {
  for (int i = 0; i < 4 && !::testing::Test::HasFailure(); ++i) {
    run_round(temp_dir() + "/s" + std::to_string(i));
  }
}

}  // namespace
}  // namespace corvid
