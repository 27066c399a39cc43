// The automatic vacuum and persist of a package writer. A write that
// passes a threshold asks the store's thread (maintenance.h) for a pass;
// the pass takes the writer lock like any vacuum or persist, decides on
// exact figures, and sets the thresholds for the next ask.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <utility>

#include "format/file_util.h"
#include "store/db.h"
#include "store/forced_unwind.h"
#include "store/panic.h"

namespace corvid {

namespace {

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How much is written before a vacuum held off by an iteration is asked again.
constexpr uint64_t kRetryStep = 64 << 10;

// A step below which re-checking costs more than it can find.
uint64_t min_step(uint64_t files) { return std::max<uint64_t>(64 << 10, files / 64); }

// An iteration holds a vacuum off until the garbage is this many times what
// would trigger one: an iterator kept but never run out must not let the
// files grow without end. That iteration then ends as at a manual vacuum.
constexpr double kOverdueFactor = 4;

// Whether `name` is a record another process's pass was writing
// ("autorun.PID.new"); *pid is that process.
bool pass_record_name(const char* name, long* pid) {
  const std::string_view n(name), head = "autorun.", tail = ".new";
  if (n.size() <= head.size() + tail.size() || !n.starts_with(head) || !n.ends_with(tail))
    return false;
  const std::string_view digits = n.substr(head.size(), n.size() - head.size() - tail.size());
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  *pid = std::stol(std::string(digits));
  return *pid > 0;
}

bool regular_file(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A pass's lock waits give up once the store is being closed.
class StopCheck final : public WaitCheck {
 public:
  explicit StopCheck(const Maintenance* m) : m_(m) {}
  bool give_up() override { return m_->stopping(); }

 private:
  const Maintenance* m_;
};

}  // namespace

std::string format_auto_stats(const AutoStats& a, long pid) {
  std::string out = "pid " + std::to_string(pid) + "\nrunning ";
  out += (a.running & kAutoVacuum) ? "vacuum" : (a.running & kAutoPersist) ? "persist" : "none";
  out += "\n";
  for (const auto& [name, run] :
       {std::pair{"vacuum", &a.vacuum}, std::pair{"persist", &a.persist}}) {
    out += std::string(name) + " " + std::to_string(run->runs) + " " +
           std::to_string(run->last_at_ns) + " " + std::to_string(run->last_ns) + " " +
           std::to_string(run->last_freed) + "\n";
  }
  if (!a.last_error.empty()) {
    std::string text = a.last_error;
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += "error " + std::to_string(a.last_error_at_ns) + " " + text + "\n";
  }
  return out;
}

bool parse_auto_stats(std::string_view text, AutoStats* out, long* pid) {
  *out = AutoStats();
  int fields = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // torn
    const std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    char word[16] = {};
    unsigned long long runs = 0, ns = 0, freed = 0;
    long long at = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "pid %ld", pid) == 1) {
      ++fields;
    } else if (std::sscanf(line.c_str(), "running %15s", word) == 1) {
      const std::string_view w(word);
      out->running = w == "vacuum" ? kAutoVacuum : w == "persist" ? kAutoPersist : kAutoNone;
      ++fields;
    } else if (std::sscanf(line.c_str(), "%15s %llu %lld %llu %llu", word, &runs, &at, &ns,
                           &freed) == 5 &&
               (std::string_view(word) == "vacuum" || std::string_view(word) == "persist")) {
      AutoRun& run = std::string_view(word) == "vacuum" ? out->vacuum : out->persist;
      run = {runs, at, ns, freed};
      ++fields;
    } else if (std::sscanf(line.c_str(), "error %lld %n", &at, &used) == 1 && used > 0) {
      out->last_error_at_ns = at;
      out->last_error = line.substr(static_cast<size_t>(used));
    } else {
      return false;
    }
  }
  return fields == 4;
}

void remove_stale_pass_files(const StorePaths& paths) {
  const int dir = paths.fd();
  const std::string tmp = temp_copy(paths.snapshot);
  if (regular_file(dir, tmp.c_str())) (void)::unlinkat(dir, tmp.c_str(), 0);
  // The directory is listed through a descriptor of its own: readdir moves it.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(d)) {
    long pid = 0;
    if (!pass_record_name(e->d_name, &pid) || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive
    if (regular_file(dir, e->d_name)) (void)::unlinkat(dir, e->d_name, 0);
  }
  ::closedir(d);
}

void Db::publish_auto_stats(bool running) const {
  std::lock_guard lock(publish_mu_);
  AutoStats a = auto_stats();
  if (!running) a.running = kAutoNone;
  const std::string text = format_auto_stats(a, static_cast<long>(owner_pid_));
  // Each process writes its own copy and renames it over the record, so
  // passes of two processes that end together never tear it.
  const std::string tmp =
      std::string(kAutoRunFile) + "." + std::to_string(static_cast<long>(::getpid())) + ".new";
  Fd fd;
  Status s = create_fresh(paths_.fd(), tmp, kAutoRunFile, paths_.mode, &fd);
  if (s.ok()) s = write_all_at(fd.get(), text.data(), text.size(), 0);
  if (s.ok()) s = rename_file(paths_.fd(), tmp, kAutoRunFile);
  if (!s.ok()) (void)remove_file(paths_.fd(), tmp);
}

AutoStats Db::auto_stats() const {
  std::lock_guard lock(auto_mu_);
  AutoStats out = auto_stats_;
  out.running = maintenance_.running();
  out.iterations_open = iterations_open();
  return out;
}

Status Db::take_auto_error() const {
  std::lock_guard lock(auto_mu_);
  Status s = std::exchange(auto_error_, Status());
  auto_error_unseen_.store(false, std::memory_order_relaxed);
  return s;
}

void Db::arm_vacuum_locked(uint64_t garbage, uint64_t files) {
  vacuum_asked_ = false;
  if (!auto_.vacuum) return;
  vacuum_armed_files_ = files;
  const double share = std::clamp(auto_.vacuum_share, 0.0, 0.99);
  const auto threshold = [&](uint64_t f) {
    return std::max<double>(static_cast<double>(auto_.vacuum_bytes),
                            share * static_cast<double>(f));
  };
  // A put of d bytes adds at most d of garbage, and d to the files.
  const double g = static_cast<double>(garbage), f = static_cast<double>(files);
  const double by_puts =
      std::max({static_cast<double>(auto_.vacuum_bytes) - g, (share * f - g) / (1.0 - share), 0.0});
  vacuum_check_bytes_ = files + std::max<uint64_t>(static_cast<uint64_t>(by_puts), min_step(files));
  // A delete turns its record's bytes to garbage: on average live / n.
  // Checked at half the deletes that would do it, as puts may do the rest.
  const uint64_t n = store_->state().index.size();
  const uint64_t live = files - std::min(garbage, files);
  const double gap = std::max(threshold(files) - g, 0.0);
  if (n == 0) {
    vacuum_check_live_below_ = 0;
    return;
  }
  const double average = std::max(1.0, static_cast<double>(live) / static_cast<double>(n));
  const uint64_t k = std::max<uint64_t>(1, static_cast<uint64_t>(gap / average / 2));
  vacuum_check_live_below_ = k >= n ? 1 : n - k + 1;
}

void Db::arm_persist_locked() {
  persist_asked_ = false;
  if (auto_.persist) persist_check_ = log().end() + auto_.persist_bytes;
}

void Db::ask_maintenance_locked() {
  unsigned work = kAutoNone;
  const RecordState& st = store_->state();
  const uint64_t files = st.keys_end + st.vals_end;
  // Asked before, and the thread has still not taken the lock: writers that
  // keep it busy would outgrow any bound. This one runs the pass itself.
  unsigned overdue = kAutoNone;
  if (vacuum_asked_ &&
      (files >= vacuum_check_bytes_ || st.index.size() < vacuum_check_live_below_)) {
    overdue |= kAutoVacuum;
  }
  if (persist_asked_ && log().end() >= persist_check_) overdue |= kAutoPersist;
  if (overdue != kAutoNone) {
    // A transaction's commit leaves it to the thread: it runs once the
    // transaction lets the lock go.
    if (!in_transaction()) run_passes_here(overdue);
    return;
  }
  if (files >= vacuum_check_bytes_ || files < vacuum_armed_files_ ||
      st.index.size() < vacuum_check_live_below_) {
    work |= kAutoVacuum;
    // Overdue once the files grow by half the garbage that triggers a
    // vacuum (a put adds at most its bytes to the garbage).
    const uint64_t garbage = std::max<uint64_t>(
        auto_.vacuum_bytes, static_cast<uint64_t>(std::clamp(auto_.vacuum_share, 0.0, 0.99) *
                                                  static_cast<double>(files)));
    vacuum_check_bytes_ = files + std::max(garbage / 2, min_step(files));
    // Or once a quarter of the records are deleted, which grows no file.
    const uint64_t n = st.index.size();
    vacuum_check_live_below_ = n >= 64 ? n - n / 4 : 0;
    vacuum_armed_files_ = 0;
    vacuum_asked_ = true;
    vacuum_failed_since_asked_ = false;
  }
  if (log().end() >= persist_check_) {
    work |= kAutoPersist;
    persist_check_ = log().end() + std::max<uint64_t>(auto_.persist_bytes / 2, 64 << 10);
    persist_asked_ = true;
  }
  if (work == kAutoNone || maintenance_.request(work)) return;
  // No thread to be had: the work is skipped until a later threshold.
  if (work & kAutoVacuum) {
    vacuum_asked_ = false;
    vacuum_check_bytes_ = files + std::max(auto_.vacuum_bytes, files / 4);
    vacuum_check_live_below_ = 0;
  }
  if (work & kAutoPersist) arm_persist_locked();
}

Status Db::auto_vacuum(uint64_t* freed, bool* did) {
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) {
    keep_auto_error(kAutoVacuum, write_lock.status());
    return write_lock.status();
  }
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  // The pass asked for may have run meanwhile, in a writer that found it
  // overdue: after a failure there, it is tried again only once as much
  // again is written, not at once on this thread.
  if (vacuum_failed_since_asked_) return Status();
  Status s = auto_vacuum_locked(freed, did);
  // Kept before the writers go on: a write that finds the files past the
  // threshold again must first see the failure, or it asks for the pass
  // again, to fail as surely on a disk still full.
  if (!s.ok()) keep_auto_error(kAutoVacuum, s);
  return s;
}

Status Db::auto_vacuum_locked(uint64_t* freed, bool* did) {
  // Exact figures: the thresholds that asked only bound them.
  const StoreStats before = store_->stats();
  const uint64_t files = before.records.keys_end + before.records.vals_end;
  const uint64_t garbage = garbage_bytes(before);
  const double share = std::clamp(auto_.vacuum_share, 0.0, 0.99);
  const double trigger =
      std::max(static_cast<double>(auto_.vacuum_bytes), share * static_cast<double>(files));
  const bool due = static_cast<double>(garbage) >= trigger;
  // An iteration open in this process would end at the vacuum: it waits,
  // unless the garbage is far past the trigger (an iterator kept, not run
  // out). Measured against the live bytes, which the garbage does not move.
  const double live = static_cast<double>(files - std::min(garbage, files));
  const double overdue = kOverdueFactor * std::max(static_cast<double>(auto_.vacuum_bytes),
                                                   share / (1.0 - share) * live);
  const bool iterating = iterations_open() > 0 && static_cast<double>(garbage) < overdue;
  if (!due || iterating || store_->vacuum_unfinished()) {
    arm_vacuum_locked(garbage, files);
    // Held off by an iteration: asked again soon after it.
    if (due && iterating) vacuum_check_bytes_ = files + kRetryStep;
    return Status();
  }
  const uint64_t disk_before = before.keys_file_bytes + before.vals_file_bytes + log().end();
  Status s = vacuum_locked();
  *did = true;
  const RecordState& st = store_->state();
  const uint64_t files_after = st.keys_end + st.vals_end;
  const uint64_t disk_after = files_after + (s.ok() ? 0 : log().end());
  *freed = disk_before > disk_after ? disk_before - disk_after : 0;
  if (s.ok()) {
    arm_vacuum_locked(0, files_after);
  } else {
    // Retried once as much again is written, not at every write.
    vacuum_asked_ = false;
    vacuum_failed_since_asked_ = true;
    vacuum_check_bytes_ = files_after + std::max(auto_.vacuum_bytes, files_after / 4);
    vacuum_check_live_below_ = 0;
  }
  arm_persist_locked();
  return s;
}

Status Db::auto_persist(uint64_t* freed, bool* did) {
  Status s = persist_now(auto_.persist_bytes, freed);
  *did = *freed > 0;
  ExclusiveLock log_lock(log_mu_);
  arm_persist_locked();
  return s;
}

Status Db::auto_persist_locked(uint64_t* freed, bool* did) {
  Status s;
  if (!store_->vacuum_unfinished() && log().end() >= auto_.persist_bytes) {
    *freed = log().end();
    s = persist_locked();
    if (shared_ != nullptr) publish_install_locked();
    *did = true;
  }
  arm_persist_locked();
  return s;
}

void Db::run_passes_here(unsigned work) {
  publish_auto_stats(true);
  for (unsigned kind : {kAutoVacuum, kAutoPersist}) {
    if ((work & kind) == 0) continue;
    const int64_t start = wall_ns();
    const auto began = std::chrono::steady_clock::now();
    uint64_t freed = 0;
    bool did = false, threw = true;
    Status s;
    try {
      s = kind == kAutoVacuum ? auto_vacuum_locked(&freed, &did)
                              : auto_persist_locked(&freed, &did);
      threw = false;
    } catch (ForcedUnwind&) {
      throw;
    } catch (const Panic& p) {
      s = p.error();
    } catch (const std::bad_alloc&) {
      s = Status::Custom(ErrorKind::kUncategorized, "out of memory");
    } catch (...) {
      if (caught_forced_unwind()) throw;
      s = Status::Custom(ErrorKind::kUncategorized, "an internal failure");
    }
    // The write that ran it has happened: the failure waits for the next
    // call, and the pass for as much again to be written.
    if (threw) rearm_after_failure_locked(kind);
    const auto took = std::chrono::steady_clock::now() - began;
    record_pass(
        kind, start,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        did, freed, s);
  }
  publish_auto_stats(maintenance_.running() != kAutoNone);
}

// A pass that threw is asked again once as much again is written, not at
// every write.
void Db::rearm_after_failure_locked(unsigned kind) {
  const RecordState& st = store_->state();
  const uint64_t files = st.keys_end + st.vals_end;
  if (kind == kAutoVacuum) {
    vacuum_asked_ = false;
    vacuum_failed_since_asked_ = true;
    vacuum_check_bytes_ = files + std::max(auto_.vacuum_bytes, files / 4);
    vacuum_check_live_below_ = 0;
  }
  if (kind == kAutoPersist) arm_persist_locked();
}

void Db::keep_auto_error(unsigned kind, const Status& s) {
  std::lock_guard lock(auto_mu_);
  keep_auto_error_locked(kind, s, wall_ns());
}

void Db::keep_auto_error_locked(unsigned kind, const Status& s, int64_t at_ns) {
  const char* what = kind == kAutoVacuum ? "automatic vacuum" : "automatic persist";
  auto_stats_.last_error = std::string(what) + ": " + s.message();
  auto_stats_.last_error_at_ns = at_ns;
  auto_error_ = Status::Reworded(s, "the " + std::string(what) + " of storage directory " +
                                        quoted_dir(paths_.dir) + " failed: " + s.description());
  auto_error_unseen_.store(true, std::memory_order_relaxed);
}

void Db::record_pass(unsigned kind, int64_t start_ns, uint64_t took_ns, bool did, uint64_t freed,
                     const Status& s, bool error_kept) {
  std::lock_guard lock(auto_mu_);
  AutoRun& run = kind == kAutoVacuum ? auto_stats_.vacuum : auto_stats_.persist;
  if (did) {
    ++run.runs;
    run.last_at_ns = start_ns;
    run.last_ns = took_ns;
    run.last_freed = freed;
  }
  if (!s.ok() && !error_kept) keep_auto_error_locked(kind, s, start_ns);
}

void Db::run_maintenance(unsigned work) {
  StopCheck stop(&maintenance_);
  publish_auto_stats(true);
  for (unsigned kind : {kAutoVacuum, kAutoPersist}) {
    if ((work & kind) == 0) continue;
    const int64_t start = wall_ns();
    const auto began = std::chrono::steady_clock::now();
    uint64_t freed = 0;
    bool did = false, threw = true;
    Status s;
    wait_check = &stop;
    try {
      s = kind == kAutoVacuum ? auto_vacuum(&freed, &did) : auto_persist(&freed, &did);
      threw = false;
    } catch (ForcedUnwind&) {
      wait_check = nullptr;
      throw;
    } catch (const WaitGivenUp&) {
      wait_check = nullptr;
      return;  // the store is being closed
    } catch (const Panic& p) {
      s = p.error();
    } catch (const std::bad_alloc&) {
      s = Status::Custom(ErrorKind::kUncategorized, "out of memory");
    } catch (...) {
      if (caught_forced_unwind()) {
        wait_check = nullptr;
        throw;
      }
      s = Status::Custom(ErrorKind::kUncategorized, "an internal failure");
    }
    wait_check = nullptr;
    if (threw) {
      ExclusiveLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      rearm_after_failure_locked(kind);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    record_pass(
        kind, start,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        did, freed, s, kind == kAutoVacuum && !threw);
  }
  publish_auto_stats(false);
}

}  // namespace corvid
