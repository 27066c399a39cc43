#include "store/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "format/file_names.h"
#include "format/file_util.h"
#include "temp_dir.h"

namespace corvid {
namespace {

// A directory with lock.bin's opener at hand.
struct Dir {
  Dir() : path(temp_dir()) { EXPECT_TRUE(open_directory(path, &fd).ok()); }
  std::string file() const { return path + "/lock.bin"; }
  LockFile writer(bool* alone = nullptr) {
    LockFile lf;
    bool a = false;
    Status s = LockFile::open_for_writing(fd.get(), path, 0644, &lf, &a);
    EXPECT_TRUE(s.ok()) << s.message();
    if (alone != nullptr) *alone = a;
    return lf;
  }
  std::string path;
  Fd fd;
};

// Takes the mutex; a failure fails the test.
void take(LockFile& lf, bool* died) ACQUIRE(lf) {
  Status s = lf.lock(died);
  EXPECT_TRUE(s.ok()) << s.message();
}

// A lock the analysis is not shown: for the calls that must not take it.
#define NO_THREAD_SAFETY_ANALYSIS CORVID_THREAD_ANNOTATION(no_thread_safety_analysis)
Status lock_unseen(LockFile& lf, bool* died) NO_THREAD_SAFETY_ANALYSIS { return lf.lock(died); }
Status attach_unseen(LockFile& lf) NO_THREAD_SAFETY_ANALYSIS { return lf.attach(false); }

// One byte through a pipe: the two processes' steps in order.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void send() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  bool wait() {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
  int fds[2];
};

// Runs `body` in a child, which exits with what it returns; never returns
// in the child.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  EXPECT_GT(pid, 0);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: opens the lock file as another process would and takes the
// mutex, repairing after a dead holder; the child exits on failure.
void open_and_lock(Dir& dir, LockFile& lf) ACQUIRE(lf) {
  bool alone, died;
  if (!LockFile::open_for_writing(dir.fd.get(), dir.path, 0644, &lf, &alone).ok()) ::_exit(1);
  if (!lf.lock(&died).ok()) ::_exit(2);
  if (died) lf.recovered();
}

// A child that takes the mutex, says so, and waits for `release`, then
// unlocks or (`unlock` false) exits holding it; it waits for a kill when
// there is no `release`.
pid_t child_holding(Dir& dir, Pipe& locked, Pipe* release, bool unlock = true) {
  return spawn([&dir, &locked, release, unlock] {
    LockFile lf;
    open_and_lock(dir, lf);
    locked.send();
    if (release == nullptr) {
      for (;;) ::pause();
    }
    release->wait();
    if (!unlock) ::_exit(0);  // no destructor: dies holding it
    lf.unlock();
    return 0;
  });
}

TEST(LockFileTest, HolderDeathIsReportedOnceAndRepaired) {
  Dir dir;
  LockFile lf = dir.writer();
  for (bool kill_it : {true, false}) {
    Pipe locked, release;
    const pid_t pid = child_holding(dir, locked, kill_it ? nullptr : &release, false);
    ASSERT_TRUE(locked.wait());
    if (kill_it) ::kill(pid, SIGKILL);
    release.send();
    reap(pid);
    bool died = false;
    take(lf, &died);
    EXPECT_TRUE(died);
    lf.recovered();
    lf.unlock();
    take(lf, &died);
    EXPECT_FALSE(died);
    lf.unlock();
  }
}

TEST(LockFileTest, MutexExcludesAcrossProcesses) {
  Dir dir;
  LockFile lf = dir.writer();
  auto* counter = static_cast<volatile uint64_t*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  constexpr int kRounds = 10000;
  auto bump = [&](LockFile& mine) {
    for (int i = 0; i < kRounds; ++i) {
      bool died;
      if (!mine.lock(&died).ok()) {
        mine.lock_failed();
        return false;
      }
      const uint64_t v = *counter;
      if ((i & 63) == 0) ::sched_yield();
      *counter = v + 1;
      mine.unlock();
    }
    return true;
  };
  const pid_t pid = spawn([&] {
    LockFile mine;
    bool alone;
    if (!LockFile::open_for_writing(dir.fd.get(), dir.path, 0644, &mine, &alone).ok()) return 1;
    return bump(mine) ? 0 : 2;
  });
  EXPECT_TRUE(bump(lf));
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(*counter, 2u * kRounds);
  ::munmap(const_cast<uint64_t*>(counter), 4096);
}

// Publishes states whose fields are all multiples of their commit: any mix
// of two states breaks the relations whole() checks.
Published state_of(uint64_t c) {
  Published p;
  p.commit = 12345;  // ignored
  p.record_count = c;
  p.keys_end = 2 * c;
  p.vals_end = 3 * c;
  p.log_end = 5 * c;
  p.install = 2 * c;
  return p;
}

bool whole(const Published& p) {
  return p.record_count == p.commit && p.keys_end == 2 * p.commit && p.vals_end == 3 * p.commit &&
         p.log_end == 5 * p.commit && p.install == 2 * p.commit;
}

// A child that opens the store's lock file and publishes `count` states
// (forever for 0), saying when it has begun.
pid_t child_publishing(Dir& dir, uint64_t count, Pipe* begun) {
  return spawn([&dir, count, begun] {
    LockFile mine;
    open_and_lock(dir, mine);
    if (begun != nullptr) begun->send();
    const uint64_t end = mine.commit() + count;
    while (count == 0 || mine.commit() != end) {
      const uint64_t c = std::max(mine.commit(), mine.published().commit) + 1;
      if (mine.publish(state_of(c)) != c) break;
    }
    const bool counted = mine.commit() == end;
    mine.unlock();
    return counted ? 0 : 3;
  });
}

TEST(LockFileTest, PublishedIsNeverTorn) {
  Dir dir;
  LockFile lf = dir.writer();
  constexpr uint64_t kPublishes = 1000000;
  const uint64_t first = lf.commit();
  const pid_t pid = child_publishing(dir, kPublishes, nullptr);
  // More readers than cores: a reader is now and then preempted inside a
  // read, while the writer goes on.
  std::vector<std::string> faults(4);
  std::vector<std::thread> readers;
  for (std::string& fault : faults) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      for (;;) {
        const uint64_t commit = lf.commit();
        const Published p = lf.published();
        if (p.commit < last) fault = "went back from " + std::to_string(last);
        if (commit > p.commit) fault = "the counter ran ahead of the state";
        if (p.commit != first && !whole(p)) fault = "torn at " + std::to_string(p.commit);
        if (!fault.empty() || p.commit == first + kPublishes) return;
        last = p.commit;
      }
    });
  }
  for (std::thread& t : readers) t.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(lf.commit(), first + kPublishes);
}

TEST(LockFileTest, PublisherKilledMidwayLeavesAWholeState) {
  Dir dir;
  LockFile lf = dir.writer();
  for (int round = 0; round < 20; ++round) {
    Pipe begun;
    const pid_t pid = child_publishing(dir, 0, &begun);
    ASSERT_TRUE(begun.wait());
    ::usleep(1000 + round * 100);
    ::kill(pid, SIGKILL);
    reap(pid);
    const Published p = lf.published();  // returns: no copy left half-written is read
    EXPECT_TRUE(whole(p)) << p.commit;
    EXPECT_LE(p.commit, lf.commit() + 1);
    bool died = false;
    take(lf, &died);
    EXPECT_TRUE(died);
    lf.recovered();
    // Never a number the dead one may have shown already.
    const uint64_t c = std::max(lf.commit(), p.commit) + 1;
    EXPECT_EQ(lf.publish(state_of(c)), c);
    lf.unlock();
    EXPECT_EQ(lf.published().commit, c);
    EXPECT_TRUE(whole(lf.published()));
  }
}

TEST(LockFileTest, AloneOnlyWithoutOtherHolders) {
  Dir dir;
  bool alone = false;
  {
    LockFile a = dir.writer(&alone);
    EXPECT_TRUE(alone);
    EXPECT_TRUE(a.writable());
    bool died;
    take(a, &died);
    a.publish(Published{});
    a.publish(Published{});
    a.begin_install();
    EXPECT_EQ(a.install() % 2, 1u);
    a.end_install();
    EXPECT_TRUE(a.attach(true).ok());
    a.unlock();
    LockFile b = dir.writer(&alone);
    EXPECT_FALSE(alone);
    EXPECT_EQ(b.commit(), 2u);
    EXPECT_EQ(b.attached().size(), 1u);
    // A reader is a holder too.
    LockFile r;
    bool found = false;
    ASSERT_TRUE(LockFile::open_for_reading(dir.fd.get(), dir.path, &r, &found).ok());
    EXPECT_TRUE(found);
    a = LockFile();
    b = LockFile();
    LockFile c = dir.writer(&alone);
    EXPECT_FALSE(alone);
  }
  // Everyone gone: written afresh, counters where they were, table empty.
  LockFile d = dir.writer(&alone);
  EXPECT_TRUE(alone);
  EXPECT_EQ(d.commit(), 2u);
  EXPECT_EQ(d.published().commit, 2u);
  EXPECT_EQ(d.install(), 2u);
  EXPECT_TRUE(d.attached().empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

TEST(LockFileTest, InstallLeftOddByTheDeadIsEvenedOnReinit) {
  Dir dir;
  {
    LockFile a = dir.writer();
    bool died;
    take(a, &died);
    a.begin_install();
    a.unlock();
  }
  bool alone;
  LockFile b = dir.writer(&alone);
  EXPECT_TRUE(alone);
  EXPECT_EQ(b.install(), 2u);
}

// A reader trusts a persist's mark only while the counter shows the very
// install that wrote it, ended.
TEST(LockFileTest, PersistMarkHoldsOnlyForItsInstall) {
  Dir dir;
  LockFile w = dir.writer();
  LockFile r;
  bool found = false;
  ASSERT_TRUE(LockFile::open_for_reading(dir.fd.get(), dir.path, &r, &found).ok());
  ASSERT_TRUE(found);
  PersistMark m;
  EXPECT_FALSE(r.persist_mark(r.install(), &m));  // a fresh page names none
  bool died;
  take(w, &died);
  w.begin_install();
  w.mark_persist({w.install() + 1, 100, 3, 10, 20});
  EXPECT_FALSE(r.persist_mark(r.install(), &m));  // under way
  w.end_install();
  EXPECT_TRUE(r.persist_mark(r.install(), &m));
  EXPECT_EQ(m.install, 2u);
  EXPECT_EQ(m.cut_at, 100u);
  EXPECT_EQ(m.record_count, 3u);
  EXPECT_EQ(m.keys_end, 10u);
  EXPECT_EQ(m.vals_end, 20u);
  EXPECT_FALSE(r.persist_mark(0, &m));  // read before the install
  // Another install (a vacuum, a repair) with no mark of its own.
  w.begin_install();
  w.end_install();
  EXPECT_FALSE(r.persist_mark(r.install(), &m));
  EXPECT_FALSE(r.persist_mark(2, &m));  // the counter moved on
  // A holder that died inside its persist: the page written afresh names none.
  w.begin_install();
  w.mark_persist({w.install() + 1, 5, 1, 1, 1});
  w.unlock();
  r = LockFile();
  w = LockFile();
  bool alone = false;
  LockFile again = dir.writer(&alone);
  ASSERT_TRUE(alone);
  EXPECT_EQ(again.install(), 6u);
  EXPECT_FALSE(again.persist_mark(again.install(), &m));
}

TEST(LockFileTest, ProcessTableClearsTheDead) {
  Dir dir;
  LockFile lf = dir.writer();
  bool died;
  take(lf, &died);
  EXPECT_TRUE(lf.attach(true).ok());
  lf.unlock();
  EXPECT_EQ(lf.other_writers(), 0u);
  Pipe attached;
  const pid_t pid = spawn([&] {
    LockFile mine;
    open_and_lock(dir, mine);
    const bool ok = mine.attach(true).ok();
    mine.unlock();
    if (!ok) return 3;
    attached.send();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(attached.wait());
  EXPECT_EQ(lf.other_writers(), 1u);
  auto slots = lf.attached();
  ASSERT_EQ(slots.size(), 2u);
  bool saw_child = false;
  for (const Attached& a : slots) {
    EXPECT_TRUE(a.writer);
    EXPECT_GT(a.start_time, 0u);
    saw_child |= a.pid == pid;
  }
  EXPECT_TRUE(saw_child);
  // Alive: left alone.
  take(lf, &died);
  lf.clear_dead();
  lf.unlock();
  EXPECT_EQ(lf.other_writers(), 1u);

  ::kill(pid, SIGKILL);
  reap(pid);
  take(lf, &died);
  lf.clear_dead();
  lf.unlock();
  EXPECT_EQ(lf.other_writers(), 0u);
  slots = lf.attached();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].pid, ::getpid());

  lf.detach();
  EXPECT_TRUE(lf.attached().empty());
}

TEST(LockFileTest, FullTableIsAnError) {
  Dir dir;
  std::vector<LockFile> all;
  Status s;
  for (int i = 0; i < 200 && s.ok(); ++i) {
    all.push_back(dir.writer());
    bool died;
    take(all.back(), &died);
    s = all.back().attach(i % 2 == 0);
    all.back().unlock();
  }
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("too many processes"), std::string::npos) << s.message();
  // Each object counts but itself among the writers.
  const size_t taken = all.size() - 1, writers = (taken + 1) / 2;
  EXPECT_EQ(all.back().attached().size(), taken);
  EXPECT_EQ(all[0].other_writers(), writers - 1);
  all.resize(1);
  EXPECT_EQ(all[0].attached().size(), 1u);
  EXPECT_EQ(all[0].other_writers(), 0u);
}

TEST(LockFileTest, ReaderFollowsPublishes) {
  Dir dir;
  LockFile r;
  bool found = true;
  ASSERT_TRUE(LockFile::open_for_reading(dir.fd.get(), dir.path, &r, &found).ok());
  EXPECT_FALSE(found);  // not there
  {
    Fd f;
    ASSERT_TRUE(open_file(dir.file(), O_RDWR | O_CREAT, &f).ok());
  }
  ASSERT_TRUE(LockFile::open_for_reading(dir.fd.get(), dir.path, &r, &found).ok());
  EXPECT_FALSE(found);  // empty: never written
  ASSERT_EQ(::unlink(dir.file().c_str()), 0);

  LockFile w = dir.writer();
  ASSERT_EQ(::chmod(dir.file().c_str(), 0444), 0);
  ASSERT_TRUE(LockFile::open_for_reading(dir.fd.get(), dir.path, &r, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_FALSE(r.writable());
  EXPECT_EQ(r.commit(), 0u);
  bool died;
  // Its page is read-only: refused, not a fault.
  EXPECT_EQ(lock_unseen(r, &died).kind(), ErrorKind::kPermissionDenied);
  EXPECT_EQ(attach_unseen(r).kind(), ErrorKind::kPermissionDenied);
  take(w, &died);
  Published p;
  p.log_end = 77;
  p.record_count = 3;
  EXPECT_EQ(w.publish(p), 1u);
  w.set_long_hold(true);
  EXPECT_TRUE(r.long_hold());
  w.set_long_hold(false);
  EXPECT_TRUE(w.attach(true).ok());
  w.unlock();
  EXPECT_FALSE(r.long_hold());
  EXPECT_EQ(r.commit(), 1u);
  EXPECT_EQ(r.published().log_end, 77u);
  EXPECT_EQ(r.published().record_count, 3u);
  EXPECT_EQ(r.published().commit, 1u);
  EXPECT_EQ(r.other_writers(), 1u);
  ASSERT_EQ(r.attached().size(), 1u);
}

TEST(LockFileTest, ForeignFilesAreRefused) {
  Dir dir;
  LockFile lf;
  bool alone;
  // A link, also a dangling one: never followed, nothing made at its target.
  const std::string target = dir.path + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), dir.file().c_str()), 0);
  Status s = LockFile::open_for_writing(dir.fd.get(), dir.path, 0644, &lf, &alone);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("symbolic link"), std::string::npos) << s.message();
  EXPECT_FALSE(path_exists(target));
  bool found;
  EXPECT_FALSE(LockFile::open_for_reading(dir.fd.get(), dir.path, &lf, &found).ok());
  ASSERT_EQ(::unlink(dir.file().c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file().c_str(), 0644), 0);
  EXPECT_FALSE(LockFile::open_for_writing(dir.fd.get(), dir.path, 0644, &lf, &alone).ok());
  EXPECT_FALSE(lf.is_open());
}

// Flips one byte of the page another opener is holding.
void poke(const Dir& dir, off_t at, char value) {
  Fd f;
  ASSERT_TRUE(open_file(dir.file(), O_RDWR, &f).ok());
  ASSERT_TRUE(write_all_at(f.get(), &value, 1, at).ok());
}

TEST(LockFileTest, DifferentBuildIsRefusedWhileShared) {
  Dir dir;
  LockFile held = dir.writer();
  poke(dir, 8, 99);  // a mutex of another size
  LockFile lf;
  bool alone;
  Status s = LockFile::open_for_writing(dir.fd.get(), dir.path, 0644, &lf, &alone);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.kind(), ErrorKind::kUncategorized);
  EXPECT_NE(s.message().find(dir.path), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("99-byte mutex"), std::string::npos) << s.message();
  EXPECT_FALSE(lf.is_open());

  poke(dir, 0, 'X');
  s = LockFile::open_for_writing(dir.fd.get(), dir.path, 0644, &lf, &alone);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("not one this version"), std::string::npos) << s.message();
  bool found = true;
  ASSERT_TRUE(LockFile::open_for_reading(dir.fd.get(), dir.path, &lf, &found).ok());
  EXPECT_FALSE(found);

  // Once nobody holds it, the next writer starts it afresh.
  held = LockFile();
  lf = dir.writer(&alone);
  EXPECT_TRUE(alone);
  EXPECT_EQ(lf.commit(), 0u);
  LockFile second = dir.writer(&alone);
  EXPECT_FALSE(alone);
}

struct GiveUp : WaitCheck {
  bool give_up() override {
    ++asked;
    return true;
  }
  int asked = 0;
};

TEST(LockFileTest, WaitIsGivenUpHoldingNothing) {
  Dir dir;
  LockFile lf = dir.writer();
  Pipe locked, release;
  const pid_t pid = child_holding(dir, locked, &release);
  ASSERT_TRUE(locked.wait());
  GiveUp check;
  wait_check = &check;
  bool died = false;
  EXPECT_THROW((void)lock_unseen(lf, &died), WaitGivenUp);
  EXPECT_EQ(check.asked, 1);
  EXPECT_EQ(wait_check, nullptr);
  release.send();
  EXPECT_EQ(reap(pid), 0);
  // Not left held by the wait given up, nor broken.
  take(lf, &died);
  EXPECT_FALSE(died);
  lf.unlock();
}

TEST(LockFileTest, RelockInOneThreadIsAnError) {
  Dir dir;
  LockFile lf = dir.writer();
  bool died;
  take(lf, &died);
  Status s = lock_unseen(lf, &died);
  EXPECT_EQ(s.kind(), ErrorKind::kWouldBlock);
  lf.unlock();
}

TEST(LockFileTest, ForkedCopyLeavesTheParentsHold) {
  Dir dir;
  LockFile lf = dir.writer();
  bool died;
  take(lf, &died);
  EXPECT_TRUE(lf.attach(true).ok());
  const pid_t pid = spawn([&] {
    lf.detach();
    LockFile gone = std::move(lf);  // its destructor runs here, in the child
    return 0;
  });
  EXPECT_EQ(reap(pid), 0);
  const auto slots = lf.attached();
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_TRUE(!slots.empty() && slots[0].pid == ::getpid());
  // Still this thread's.
  EXPECT_EQ(lock_unseen(lf, &died).kind(), ErrorKind::kWouldBlock);
  bool alone = true;
  LockFile other = dir.writer(&alone);
  EXPECT_FALSE(alone);
  lf.unlock();
}

TEST(LockFileTest, DestroyedHolderLetsGo) {
  Dir dir;
  LockFile keep = dir.writer();
  {
    LockFile lf = dir.writer();
    bool died;
    EXPECT_TRUE(lock_unseen(lf, &died).ok());
  }
  Pipe locked, release;
  const pid_t pid = child_holding(dir, locked, &release);
  EXPECT_TRUE(locked.wait());
  release.send();
  EXPECT_EQ(reap(pid), 0);
}

}  // namespace
}  // namespace corvid
