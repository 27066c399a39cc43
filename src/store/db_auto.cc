// The automatic vacuum and persist of a package writer. A write that
// passes a threshold asks the store's thread (maintenance.h) for a pass;
// the pass takes the writer lock like any vacuum or persist, decides on
// exact figures, and sets the thresholds for the next ask.
#include <unistd.h>

#include <algorithm>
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

void Db::publish_auto_stats(bool running) const {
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
  return out;
}

Status Db::take_auto_error() const {
  std::lock_guard lock(auto_mu_);
  Status s = std::exchange(auto_error_, Status());
  auto_error_unseen_.store(false, std::memory_order_relaxed);
  return s;
}

void Db::arm_vacuum_locked(uint64_t garbage, uint64_t files) {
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
  if (auto_.persist) persist_check_ = log().end() + auto_.persist_bytes;
}

void Db::ask_maintenance_locked() {
  unsigned work = kAutoNone;
  const RecordState& st = store_->state();
  const uint64_t files = st.keys_end + st.vals_end;
  if (files >= vacuum_check_bytes_ || files < vacuum_armed_files_ ||
      st.index.size() < vacuum_check_live_below_) {
    work |= kAutoVacuum;
    vacuum_check_bytes_ = UINT64_MAX;
    vacuum_check_live_below_ = vacuum_armed_files_ = 0;
  }
  if (log().end() >= persist_check_) {
    work |= kAutoPersist;
    persist_check_ = UINT64_MAX;
  }
  if (work == kAutoNone || maintenance_.request(work)) return;
  // No thread to be had: the work is skipped until a later threshold.
  if (work & kAutoVacuum) vacuum_check_bytes_ = files + std::max(auto_.vacuum_bytes, files / 4);
  if (work & kAutoPersist) arm_persist_locked();
}

Status Db::auto_vacuum(uint64_t* freed, bool* did) {
  LongCall long_call(&long_calls_);
  WriteLock write_lock(*this);
  if (!write_lock.status().ok()) return write_lock.status();
  ExclusiveLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  // Exact figures: the thresholds that asked only bound them.
  const StoreStats before = store_->stats();
  const uint64_t files = before.records.keys_end + before.records.vals_end;
  const uint64_t garbage = garbage_bytes(before);
  const double share = std::clamp(auto_.vacuum_share, 0.0, 0.99);
  const bool due = garbage >= auto_.vacuum_bytes &&
                   static_cast<double>(garbage) >= share * static_cast<double>(files);
  // An iteration open in this process would end at the vacuum: it waits.
  const bool iterating = iterations_open() > 0;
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
    vacuum_check_bytes_ = files_after + std::max(auto_.vacuum_bytes, files_after / 4);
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
      // Asked again once as much again is written, not at every write.
      ExclusiveLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      const RecordState& st = store_->state();
      const uint64_t files = st.keys_end + st.vals_end;
      if (kind == kAutoVacuum)
        vacuum_check_bytes_ = files + std::max(auto_.vacuum_bytes, files / 4);
      if (kind == kAutoPersist) arm_persist_locked();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    std::lock_guard lock(auto_mu_);
    AutoRun& run = kind == kAutoVacuum ? auto_stats_.vacuum : auto_stats_.persist;
    if (did) {
      ++run.runs;
      run.last_at_ns = start;
      run.last_ns =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
      run.last_freed = freed;
    }
    if (!s.ok()) {
      const char* what = kind == kAutoVacuum ? "automatic vacuum" : "automatic persist";
      auto_stats_.last_error = std::string(what) + ": " + s.message();
      auto_stats_.last_error_at_ns = start;
      auto_error_ = Status::Reworded(s, "the " + std::string(what) + " of storage directory " +
                                            quoted_dir(paths_.dir) + " failed: " + s.description());
      auto_error_unseen_.store(true, std::memory_order_relaxed);
    }
  }
  publish_auto_stats(false);
}

}  // namespace corvid
