// Package writers of several processes on one store: each sees the others'
// writes at its next call, and a holder that dies leaves nothing to clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "db_util.h"
#include "format/log_frame.h"
#include "store/db.h"
#include "store/lock_file.h"
#include "temp_dir.h"

namespace corvid {
namespace {

OpenOptions package_options() {
  return {.cache_size = 100, .durability = Durability::kFlush, .policy = WriterPolicy::package()};
}

std::unique_ptr<Db> open_package(const std::string& dir) {
  std::unique_ptr<Db> db;
  Status s = Db::open(dir, package_options(), &db);
  EXPECT_TRUE(s.ok()) << s.message();
  return db;
}

// Runs `body` in a forked child, which ends with _exit(0) unless the body
// kills it; returns the child's wait status.
template <class F>
int in_child(F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// prefix followed by i (built so that GCC 12's -Wrestrict stays quiet).
std::string name(const char* prefix, int i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

uint64_t len_of(Db& db) {
  uint64_t n = 0;
  EXPECT_TRUE(db.len(&n).ok());
  return n;
}

TEST(SharedDbTest, WritersOfTwoProcessesSeeEachOther) {
  const std::string dir = temp_dir() + "/s";
  auto db = open_package(dir);
  ASSERT_TRUE(db->set_bytes("parent", "1").ok());
  const int status = in_child([&] {
    auto child = open_package(dir);
    if (value_of(*child, "parent") != "1") ::_exit(2);
    for (int i = 0; i < 100; ++i) {
      if (!child->set_bytes(name("child", i), std::string(i, 'c')).ok()) ::_exit(3);
    }
    bool found = false;
    if (!child->delete_key("child0", &found).ok() || !found) ::_exit(4);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(len_of(*db), 100u);
  EXPECT_EQ(value_of(*db, "child99"), std::string(99, 'c'));
  EXPECT_EQ(value_of(*db, "child0"), "<none>");
  ASSERT_TRUE(db->set_bytes("after", "2").ok());
  db.reset();
  db = open_package(dir);
  EXPECT_EQ(len_of(*db), 101u);
}

TEST(SharedDbTest, ReadersAndWritersFollowPersistsAndVacuums) {
  const std::string dir = temp_dir() + "/s";
  auto db = open_package(dir);
  std::unique_ptr<Db> reader;
  ASSERT_TRUE(Db::open_read_only(dir, 100, &reader).ok());
  const int status = in_child([&] {
    auto child = open_package(dir);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 50; ++i) {
        if (!child->set_bytes(name("k", i), std::to_string(round)).ok()) ::_exit(2);
      }
      if (!(round == 1 ? child->vacuum() : child->persist()).ok()) ::_exit(3);
    }
    if (!child->set_bytes("last", "x").ok()) ::_exit(4);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (Db* d : {db.get(), reader.get()}) {
    EXPECT_EQ(len_of(*d), 51u);
    EXPECT_EQ(value_of(*d, "k7"), "2");
    EXPECT_EQ(value_of(*d, "last"), "x");
  }
  ASSERT_TRUE(db->set_bytes("k7", "mine").ok());
  EXPECT_EQ(value_of(*reader, "k7"), "mine");
}

TEST(SharedDbTest, AHolderKilledInsideATransactionLeavesNothing) {
  const std::string dir = temp_dir() + "/s";
  auto db = open_package(dir);
  ASSERT_TRUE(db->set_bytes("before", "1").ok());
  const int status = in_child([&] {
    auto child = open_package(dir);
    if (!child->begin_transaction().ok()) ::_exit(2);
    for (int i = 0; i < 10; ++i) (void)child->set_bytes(name("t", i), "v");
    ::raise(SIGKILL);  // holding the writer lock
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(db->set_bytes("after", "2").ok());
  EXPECT_EQ(value_of(*db, "t0"), "<none>");
  EXPECT_EQ(len_of(*db), 2u);
}

// Takes the writer lock as a writer would, appends `whole` and the first
// half of `torn` to the log, and dies holding the lock.
[[noreturn]] void die_writing(const std::string& dir, const std::string& whole,
                              const std::string& torn) NO_THREAD_SAFETY_ANALYSIS {
  LockFile lock;
  bool alone = true;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (!LockFile::open_for_writing(dir_fd, dir, 0644, &lock, &alone).ok()) ::_exit(2);
  bool died = false;
  if (!lock.lock(&died).ok()) ::_exit(3);
  const int wal = ::openat(dir_fd, "wal.bin", O_WRONLY | O_APPEND);
  if (::write(wal, whole.data(), whole.size()) < 0) ::_exit(4);
  if (::write(wal, torn.data(), torn.size() / 2) < 0) ::_exit(5);
  ::raise(SIGKILL);
  ::_exit(6);
}

TEST(SharedDbTest, WhatADeadHolderLeftPastItsLastFrameIsCut) {
  const std::string dir = temp_dir() + "/s";
  auto db = open_package(dir);
  ASSERT_TRUE(db->set_bytes("before", "1").ok());
  // A holder dies after writing half a frame, and another one whole but
  // never published: the next writer applies the whole one, cuts the
  // rest, and appends behind.
  FrameBuilder whole;
  whole.add_put("unpublished", "u");
  const std::string whole_bytes(whole.finish({1, 6, 1}));
  FrameBuilder torn;
  torn.add_put("torn", "t");
  const std::string torn_bytes(torn.finish({2, 17, 2}));
  LockFile seen;
  bool found = false;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(LockFile::open_for_reading(dir_fd, dir, &seen, &found).ok() && found);
  EXPECT_FALSE(seen.holder_alive());
  const int status = in_child([&] { die_writing(dir, whole_bytes, torn_bytes); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // A reader can tell that the lock's holder is gone: an install it left
  // half done is not waited for.
  EXPECT_FALSE(seen.holder_alive());
  ::close(dir_fd);
  ASSERT_TRUE(db->set_bytes("after", "2").ok());
  EXPECT_EQ(value_of(*db, "unpublished"), "u");
  EXPECT_EQ(value_of(*db, "torn"), "<none>");
  db.reset();
  db = open_package(dir);
  EXPECT_EQ(len_of(*db), 3u);
  EXPECT_EQ(value_of(*db, "after"), "2");
}

// A value of `n` bytes that ends in a byte other than zero.
std::string value_for(int i) {
  std::string v(static_cast<size_t>(i * 97 % 3000 + (i % 50 == 0 ? 9000 : 1)), 'v');
  v.back() = static_cast<char>('a' + i % 26);
  return v;
}

// The last byte of a file in the directory, or -1 for an empty one.
int last_byte(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  char c = 0;
  const bool read = end > 0 && ::pread(fd, &c, 1, end - 1) == 1;
  ::close(fd);
  return read ? static_cast<unsigned char>(c) : -1;
}

// Two writers take turns, each turn after the other's: every turn takes up
// the other's frames and appends behind them, through blocks of the log
// and of the data files that each reserved ahead, across a persist and a
// vacuum (which cut and replace the files). Nothing is lost, and once the
// last writer has gone no reserved zeros are left past the data files' ends.
TEST(SharedDbTest, WritersTakingTurnsLoseNothingAndLeaveNoReservedTail) {
  const std::string dir = temp_dir() + "/s";
  auto db = open_package(dir);
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  constexpr int kTurns = 60, kPerTurn = 7;
  auto wait_for = [](int fd) {
    char c;
    return ::read(fd, &c, 1) == 1;
  };
  auto hand_over = [](int fd) { return ::write(fd, "x", 1) == 1; };
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto child = open_package(dir);
    if (child == nullptr || !hand_over(to_parent[1])) ::_exit(2);
    for (int turn = 0; turn < kTurns; ++turn) {
      if (!wait_for(to_child[0])) ::_exit(3);
      for (int i = 0; i < kPerTurn; ++i) {
        const int n = turn * kPerTurn + i;
        if (!child->set_bytes(name("c", n), value_for(n)).ok()) ::_exit(4);
      }
      if (turn == kTurns / 3 && !child->persist().ok()) ::_exit(5);
      if (turn == 2 * kTurns / 3 && !child->vacuum().ok()) ::_exit(6);
      if (!hand_over(to_parent[1])) ::_exit(7);
    }
    if (!child->close().ok()) ::_exit(8);
    child.reset();  // lets its slot go: the parent is the last writer
    ::_exit(0);
  }
  ASSERT_TRUE(wait_for(to_parent[0]));  // both are attached from here on
  for (int turn = 0; turn < kTurns; ++turn) {
    for (int i = 0; i < kPerTurn; ++i) {
      const int n = turn * kPerTurn + i;
      ASSERT_TRUE(db->set_bytes(name("p", n), value_for(n + 1)).ok());
    }
    ASSERT_TRUE(hand_over(to_child[1]));
    ASSERT_TRUE(wait_for(to_parent[0]));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  auto check = [&](Db& d) {
    EXPECT_EQ(len_of(d), uint64_t{2 * kTurns * kPerTurn});
    for (int n = 0; n < kTurns * kPerTurn; ++n) {
      ASSERT_EQ(value_of(d, name("c", n)), value_for(n)) << n;
      ASSERT_EQ(value_of(d, name("p", n)), value_for(n + 1)) << n;
    }
  };
  check(*db);
  ASSERT_TRUE(db->close().ok());
  db.reset();
  // Every key and value ends in a byte other than zero.
  EXPECT_GT(last_byte(dir + "/keys.bin"), 0);
  EXPECT_GT(last_byte(dir + "/vals.bin"), 0);
  db = open_package(dir);
  check(*db);
}

}  // namespace
}  // namespace corvid
