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

}  // namespace
}  // namespace corvid
