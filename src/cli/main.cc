// corvid: inspect, verify, dump, load and edit a storage directory from the shell.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "cli/json_lines.h"
#include "format/buffered_reader.h"
#include "store/db.h"
#include "store/inspect.h"
#include "store/panic.h"

namespace corvid::cli {

namespace {

// The cache's bounds: as few values as the commands need, and the package's
// bound on their bytes.
constexpr uint64_t kCacheSize = 16;
constexpr uint64_t kCacheBytes = kDefaultCacheBytes;

// A failure that ends the command with one line on stderr.
struct Failure {
  // The one line main prints to stderr after "corvid: ".
  std::string message;
  // The exit status main returns for this failure; verify's fail_open passes 2 so that an
  // unreadable directory differs from damage (1).
  int code = 1;
};

// Throwing unwinds every open Db and Progress before main prints the message, so a progress bar's
// destructor ends its line on stderr first.
[[noreturn]] void fail(std::string message, int code = 1) {
  throw Failure{std::move(message), code};
}

// Standard output's reader went away (`corvid dump DIR | head -1`): the
// command ends quietly, as coreutils' do.
struct ReaderGone {};

// A failed write to standard output, with its errno: quiet when the reader
// is gone, else the command fails.
[[noreturn]] void output_failed(int error) {
  // Events of zero still report POLLERR in revents, and a zero timeout keeps the check from
  // blocking; a pipe whose reader closed shows POLLERR even when errno is not EPIPE.
  pollfd out{STDOUT_FILENO, 0, 0};
  if (error == EPIPE || (::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0)) {
    throw ReaderGone{};
  }
  fail(std::string("cannot write to standard output: ") + std::strerror(error));
}

void write_out(std::string_view bytes) {
  // A short count from fwrite means the stream failed, and errno holds the failing write's error.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) output_failed(errno);
}

// What std::cout and stdout still hold goes out; a write that failed
// before (std::cout writes through stdout) shows here.
void finish_output() {
  // Cleared so that a stale errno from some unrelated earlier call is not reported; when only the
  // stream's error flag is set, errno stays 0 and output_failed relies on the poll check.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) output_failed(errno);
}

// stat follows symlinks, so a symlink to a directory passes; only delete uses this check.
void require_directory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) fail(dir + ": " + Status::FromErrno(errno).message());
  if (!S_ISDIR(st.st_mode)) fail(dir + ": not a directory");
}

// The engine's own refusals at open (another writer, no store there) name
// the directory already; system errors get it in front.
[[noreturn]] void fail_open(const std::string& dir, const Status& s, int code = 1) {
  // Only engine statuses without a system code (code 0) of these three kinds skip the prefix; an
  // ENOENT from the system has a nonzero code and becomes "DIR: message".
  bool named =
      s.code() == 0 && (s.kind() == ErrorKind::kWouldBlock || s.kind() == ErrorKind::kNotFound ||
                        s.kind() == ErrorKind::kDamaged);
  fail(named ? s.message() : dir + ": " + s.message(), code);
}

// For put, delete and load: a writer's open as the package's, which runs
// beside the package's writers in other processes.
std::unique_ptr<Db> open_writer(const std::string& dir) {
  std::unique_ptr<Db> db;
  // Never returns null: a failed open throws through fail_open.
  Status s = Db::open(dir,
                      {.cache_size = kCacheSize,
                       .durability = Durability::kFlush,
                       .policy = WriterPolicy::package(),
                       .cache_bytes = kCacheBytes,
                       .automatic = AutoPolicy::package()},
                      &db);
  if (!s.ok()) fail_open(dir, s);
  return db;
}

// For get and dump: nothing on disk changes, and a live writer may go on.
std::unique_ptr<Db> open_reader(const std::string& dir) {
  std::unique_ptr<Db> db;
  // Opened with salvage off, unlike run_salvage's open of the same kind.
  Status s = Db::open_read_only(dir, kCacheSize, &db, /*salvage=*/false, kCacheBytes);
  if (!s.ok()) fail_open(dir, s);
  return db;
}

// The same rule as fail_open, but only damage reported by the engine itself is left without the
// directory in front.
void check(const std::string& dir, const Status& s) {
  if (s.ok()) return;
  if (s.code() == 0 && s.kind() == ErrorKind::kDamaged) fail(s.message());
  fail(dir + ": " + s.message());
}

void require_utf8(const std::string& key) {
  if (!valid_utf8(key)) fail("the key is not valid UTF-8");
}

// A progress bar on stderr, shown only when stderr is a terminal.
class Progress {
 public:
  Progress(const char* label, uint64_t total)
      : label_(label), total_(total), shown_(::isatty(STDERR_FILENO)) {}
  ~Progress() {
    if (shown_ && drawn_) std::fputc('\n', stderr);
  }
  void update(uint64_t done, uint64_t count) {
    // Draws on every 4096th record and once more when done reaches the total, so the terminal is
    // not written per record. With total 0 (load from a pipe) done never equals it after the first
    // line, so only every 4096th record draws.
    if (!shown_ || (count % 4096 != 0 && done != total_)) return;
    drawn_ = true;
    int width = 30;
    // min clamps a done past the total: a load whose last line has no newline counts one byte more
    // than the file holds. Example: done 5000 of 20000 gives 30*5000/20000 = 7 '#' characters; a
    // total of 0 gives a full bar.
    int filled = total_ == 0 ? width : static_cast<int>(width * std::min(done, total_) / total_);
    std::fprintf(stderr, "\r%s [%s%s] %llu records", label_, std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), static_cast<unsigned long long>(count));
    std::fflush(stderr);
  }

 private:
  const char* label_;
  uint64_t total_;
  bool shown_;
  bool drawn_ = false;
};

// ---- stat ----

std::string writer_text(const std::optional<long>& writer) {
  return writer ? "process " + std::to_string(*writer) + " holds it for writing" : "none";
}

// What a package writer's automatic passes left in the directory, if
// anything that reads as such; running only while its writer lives.
bool read_auto_stats(const std::string& dir, AutoStats* out, long* pid) {
  // Only a regular file of the directory's own: a symlink planted there, or
  // a FIFO that would never answer, is no such record.
  const int fd =
      ::open(join_path(dir, kAutoRunFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Absent, unreadable, or a symlink (refused by O_NOFOLLOW): no record.
  if (fd < 0) return false;
  struct stat st;
  // Only the first 4096 bytes are read.
  std::string text(4096, '\0');
  ssize_t n = -1;
  // O_NONBLOCK kept the open of a FIFO from waiting; fstat then refuses anything but a regular
  // file, leaving n at -1.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      // Retried when a signal interrupts the read.
      n = ::pread(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0) return false;
  text.resize(static_cast<size_t>(n));
  if (!parse_auto_stats(text, out, pid)) return false;
  // Signal 0 only tests for the process; EPERM means it exists under another user. A pid of 0 or
  // less is excluded first, since kill would then address a process group. When the recording
  // process is gone, no pass can be running, but the past runs still show.
  if (*pid <= 0 || (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM)) {
    out->running = kAutoNone;
  }
  return true;
}

std::string utc_time(int64_t ns) {
  // Truncated to whole seconds: ns 1500000000 gives t = 1, printed as 1970-01-01T00:00:01Z.
  const time_t t = static_cast<time_t>(ns / 1000000000);
  struct tm tm;
  char buf[32];
  if (::gmtime_r(&t, &tm) == nullptr) return "?";
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string run_text(const AutoRun& run) {
  // With no run yet, the other fields are not shown.
  if (run.runs == 0) return "none yet";
  char secs[32];
  // Milliseconds shown: last_ns 1234567890 prints "1.235".
  std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(run.last_ns) / 1e9);
  return std::to_string(run.runs) + " run(s); the last at " + utc_time(run.last_at_ns) + ", " +
         secs + " s, " + std::to_string(run.last_freed) + " bytes given back";
}

// Seconds from nanoseconds, to the microsecond: a time since the epoch
// needs more digits than a stream's default.
std::string seconds_json(int64_t ns) {
  char buf[48];
  // Example: 2500000 ns prints "0.002500".
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(ns) / 1e9);
  return buf;
}

std::string run_json(const AutoRun& run) {
  std::ostringstream o;
  o << "{\"runs\": " << run.runs << ", \"at\": ";
  // "at" is null before the first run; "seconds" and "freed" are written either way.
  if (run.runs == 0) {
    o << "null";
  } else {
    o << seconds_json(run.last_at_ns);
  }
  o << ", \"seconds\": " << seconds_json(static_cast<int64_t>(run.last_ns))
    << ", \"freed\": " << run.last_freed << "}";
  return o.str();
}

const char* running_name(unsigned running) {
  // When both bits are set, vacuum is named; neither gives nullptr, printed as null or "none
  // running".
  return (running & kAutoVacuum) ? "vacuum" : (running & kAutoPersist) ? "persist" : nullptr;
}

void print_stat(const std::string& dir, const Inspection& in, bool json) {
  const OpenReport& r = in.report;
  const RecordCounts& st = in.state.records;
  // The key and value files' used ends, the base that garbage and its share are measured against.
  const uint64_t in_use = st.keys_end + st.vals_end;
  const uint64_t garbage = garbage_bytes(in.state);
  const double share = garbage_share(in.state);
  // With a live writer, bytes after the last whole entry are entries it is
  // still writing, not damage.
  const bool torn = r.log.torn();
  const bool in_flight = torn && in.writer.has_value();
  // What a package writer's automatic passes, at their defaults, make of it.
  const AutoPolicy automatic = AutoPolicy::package();
  // Due only when all three hold; the garbage > 0 test keeps zero thresholds from marking a store
  // with no garbage as due.
  const bool vacuum_due =
      garbage > 0 && garbage >= automatic.vacuum_bytes && share >= automatic.vacuum_share;
  // Measured on the log file's whole length, a torn or in-flight tail included.
  const bool persist_due = r.log.file_length >= automatic.persist_bytes;
  AutoStats passes;
  long passes_pid = 0;
  // False leaves passes unused: the JSON shows null and the text form no passes line.
  const bool have_passes = read_auto_stats(dir, &passes, &passes_pid);
  if (json) {
    std::ostringstream o;
    // Built by hand into one object; strings go through json_string for escaping.
    o << "{\"directory\": " << json_string(dir) << ", \"writer\": ";
    if (in.writer) {
      o << *in.writer;
    } else {
      o << "null";
    }
    o << ", \"processes\": [";
    // Each attached process is a pair of its pid and whether it is a writer.
    for (size_t i = 0; i < in.attached.size(); ++i) {
      o << (i ? ", " : "") << "{\"pid\": " << in.attached[i].first
        << ", \"writer\": " << (in.attached[i].second ? "true" : "false") << "}";
    }
    o << "], \"damage\": ";
    if (r.damage.empty()) {
      o << "null";
    } else {
      o << json_string(r.damage);
    }
    o << ", \"vacuum_interrupted\": " << (r.vacuum_interrupted ? "true" : "false")
      << ", \"files\": {";
    bool first = true;
    for (const auto& [name, size] : in.file_sizes) {
      o << (first ? "" : ", ") << "\"" << name << "\": " << size;
      first = false;
    }
    o << "}, \"snapshot\": {\"present\": " << (r.snapshot_present ? "true" : "false")
      << ", \"decodes\": " << (r.snapshot_decoded ? "true" : "false");
    // The snapshot's figures only exist when it decoded.
    if (r.snapshot_decoded) {
      o << ", \"index_entries\": " << r.snapshot.index_entries << ", \"live\": " << r.snapshot.live
        << ", \"dead\": " << r.snapshot.dead << ", \"record_count\": " << r.snapshot.record_count
        << ", \"keys_end\": " << r.snapshot.keys_end << ", \"vals_end\": " << r.snapshot.vals_end;
    }
    // "torn" and "in_flight" never both hold: a torn tail with a live writer counts as in flight.
    o << "}, \"log\": {\"entries\": " << r.log.entries << ", \"whole_bytes\": " << r.log.whole_end
      << ", \"torn\": " << (torn && !in_flight ? "true" : "false")
      << ", \"in_flight\": " << (in_flight ? "true" : "false")
      << ", \"read_error\": " << (r.log.read_error ? "true" : "false") << "}"
      << ", \"records\": {\"live\": " << st.live << ", \"dead\": " << st.dead
      << ", \"record_count\": " << st.record_count << "}"
      << ", \"bytes\": {\"in_use\": " << in_use << ", \"live\": " << in.state.live_bytes
      << ", \"garbage\": " << garbage << ", \"garbage_share\": " << share << "}"
      << ", \"cache\": {\"entries\": " << in.state.cache_entries
      << ", \"capacity\": " << in.state.cache_capacity << ", \"bytes\": " << in.state.cache_bytes
      << ", \"bytes_capacity\": " << in.state.cache_bytes_capacity << "}";
    o << ", \"automatic\": {\"vacuum_due\": " << (vacuum_due ? "true" : "false")
      << ", \"persist_due\": " << (persist_due ? "true" : "false") << ", \"passes\": ";
    if (!have_passes) {
      o << "null";
    } else {
      const char* running = running_name(passes.running);
      o << "{\"pid\": " << passes_pid
        << ", \"running\": " << (running != nullptr ? json_string(running) : "null")
        << ", \"vacuum\": " << run_json(passes.vacuum)
        << ", \"persist\": " << run_json(passes.persist)
        << ", \"error\": " << (passes.last_error.empty() ? "null" : json_string(passes.last_error))
        << ", \"error_at\": ";
      if (passes.last_error.empty()) {
        o << "null";
      } else {
        o << seconds_json(passes.last_error_at_ns);
      }
      o << "}";
    }
    o << "}, \"leftovers\": [";
    for (size_t i = 0; i < in.leftovers.size(); ++i) {
      o << (i ? ", " : "") << json_string(in.leftovers[i]);
    }
    o << "]}";
    // One line holds the whole object.
    std::cout << o.str() << "\n";
    return;
  }
  // The text form: one labelled line per topic, the label padded to twelve columns.
  std::cout << "directory   " << dir << "\n";
  std::cout << "writer      " << writer_text(in.writer) << "\n";
  std::cout << "processes   ";
  if (in.attached.empty()) std::cout << "none";
  for (size_t i = 0; i < in.attached.size(); ++i) {
    std::cout << (i ? ", " : "") << in.attached[i].first
              << (in.attached[i].second ? " (writer)" : " (reader)");
  }
  std::cout << "\n";
  for (const auto& [name, size] : in.file_sizes) {
    std::cout << "file        " << name << ": " << size << " bytes\n";
  }
  std::cout << "snapshot    ";
  if (!r.snapshot_present) {
    std::cout << "none\n";
  } else if (!r.snapshot_decoded) {
    std::cout << "present but does not decode: damage\n";
  } else {
    std::cout << r.snapshot.index_entries << " index entries, " << r.snapshot.live << " live, "
              << r.snapshot.dead << " dead, record_count " << r.snapshot.record_count
              << ", keys_end " << r.snapshot.keys_end << ", vals_end " << r.snapshot.vals_end
              << "\n";
  }
  std::cout << "log         " << r.log.entries << " whole entries (" << r.log.whole_end
            << " bytes)";
  if (in_flight) {
    // The bytes past the last whole entry: a file of 1000 bytes with 940 whole shows "60 byte(s)
    // in flight".
    std::cout << ", then " << r.log.file_length - r.log.whole_end << " byte(s) in flight";
  } else if (torn) {
    std::cout << ", then a torn or undecodable tail";
  }
  std::cout << (r.log.read_error ? ", then a read error" : "") << "\n";
  if (r.vacuum_interrupted) {
    std::cout << "vacuum      committed but not finished: shown as it ends; the next writer "
                 "completes it\n";
  }
  std::cout << "records     " << st.live << " live, " << st.dead << " dead, record_count "
            << st.record_count << "\n";
  char buf[64];
  // share is a fraction: 0.125 prints "12.5%".
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * share);
  std::cout << "garbage     " << garbage << " of " << in_use << " bytes (" << buf << ")\n";
  // The cache of this command's own open, which the log's replay fills.
  std::cout << "cache       " << in.state.cache_entries << " values, " << in.state.cache_bytes
            << " bytes (at most " << in.state.cache_capacity << " values, "
            << in.state.cache_bytes_capacity << " bytes)\n";
  std::cout << "autovacuum  " << (vacuum_due ? "due" : "not due") << " (at garbage of "
            << automatic.vacuum_bytes << " bytes and " << 100.0 * automatic.vacuum_share
            << "% of the key and value bytes)\n";
  std::cout << "autopersist " << (persist_due ? "due" : "not due") << " (at a log of "
            << automatic.persist_bytes << " bytes; it holds " << r.log.file_length << ")\n";
  if (have_passes) {
    const char* running = running_name(passes.running);
    std::cout << "passes      of process " << passes_pid << ": "
              << (running != nullptr ? std::string(running) + " running now" : "none running")
              << "\n";
    std::cout << "  vacuum    " << run_text(passes.vacuum) << "\n";
    std::cout << "  persist   " << run_text(passes.persist) << "\n";
    if (!passes.last_error.empty()) {
      std::cout << "  error     at " << utc_time(passes.last_error_at_ns) << ": "
                << passes.last_error << "\n";
    }
  }
  if (!r.damage.empty()) std::cout << "damage      " << r.damage << "\n";
  std::cout << "leftovers   ";
  if (in.leftovers.empty()) std::cout << "none";
  for (size_t i = 0; i < in.leftovers.size(); ++i) std::cout << (i ? ", " : "") << in.leftovers[i];
  std::cout << "\n";
}

int run_stat(const std::string& dir, bool json) {
  Inspection in;
  // Reads the directory without a Db open of its own; a failure ends with exit 1.
  Status s = inspect_directory(dir, &in);
  if (!s.ok()) fail_open(dir, s);
  print_stat(dir, in, json);
  return 0;
}

int run_verify(const std::string& dir) {
  Verification v;
  Status s = verify_directory(dir, &v);
  // Exit 2 when the directory cannot be read at all, kept apart from exit 1 for damage found.
  if (!s.ok()) fail_open(dir, s, 2);
  if (v.writer) std::cout << "note: " << writer_text(v.writer) << "\n";
  for (const std::string& note : v.notes) std::cout << "note: " << note << "\n";
  for (const std::string& what : v.damage) std::cout << "damage: " << what << "\n";
  if (v.damage_count == 0) {
    std::cout << "clean\n";
    return 0;
  }
  std::cout << v.damage_count << " finding(s)\n";
  return 1;
}

int run_dump(const std::string& dir) {
  auto db = open_reader(dir);
  uint64_t total = 0;
  // The live count only sizes the progress bar.
  check(dir, db->len(&total));
  Progress progress("dump", total);
  uint64_t count = 0;
  check(dir, db->for_each_live([&](const std::string& key, const std::string& value) {
    // Every key was text when it was put: one that is not is damage.
    if (!valid_utf8(key)) fail(dir + ": a stored key is not valid UTF-8: run corvid verify");
    // The line format the help text names: a JSON object with the key and the value in base64.
    std::string line = dump_line(key, value);
    line += '\n';
    write_out(line);
    ++count;
    // Both figures count records, so the bar fills as count reaches the live total.
    progress.update(count, count);
  }));
  return 0;
}

// A key on a line as it is stored, unless the line could not show it so:
// an empty key, one with a control character (a newline, say) or one that
// begins with a quote is written as dump writes keys, as a JSON string.
std::string key_line(std::string_view key) {
  // Examples: "a\nb" holds 0x0A and becomes the JSON string "a\nb"; "" and "\"x" are quoted too;
  // "abc" stays plain. Bytes from 0x80 up, compared as unsigned char, stay plain.
  bool plain = !key.empty() && key.front() != '"';
  for (unsigned char c : key) plain = plain && c >= 0x20;
  std::string line = plain ? std::string(key) : json_string(key);
  line += '\n';
  return line;
}

int run_keys(const std::string& dir, const std::string& prefix) {
  auto db = open_reader(dir);
  // values=false: the callback's value is not used, only keys are wanted.
  check(dir, db->for_each_live(
                 [&](const std::string& key, const std::string&) {
                   // The prefix filter runs before the UTF-8 check, so a bad key outside the
                   // prefix is not reported; an empty prefix matches every key.
                   if (!key.starts_with(prefix)) return;
                   if (!valid_utf8(key))
                     fail(dir + ": a stored key is not valid UTF-8: run corvid verify");
                   write_out(key_line(key));
                 },
                 /*values=*/false));
  return 0;
}

int run_vacuum(const std::string& dir) {
  // A vacuum of no store creates none.
  StorePaths existing;
  // Checked before open_writer, which would create a store where none is, as put and load do.
  Status s = open_store_directory(dir, &existing);
  if (!s.ok()) fail_open(dir, s);
  auto db = open_writer(dir);
  auto in_files = [](const StoreStats& st) {
    return st.keys_file_bytes + st.vals_file_bytes + st.table_file_bytes + st.log_file_bytes;
  };
  StoreStats before, after;
  check(dir, db->stats(&before));
  check(dir, db->vacuum());
  check(dir, db->stats(&after));
  const uint64_t was = in_files(before), is = in_files(after);
  // The guard keeps unsigned subtraction from wrapping when the files grew: 10000 before and 12000
  // after prints "gave back 0".
  std::cout << "gave back " << (was > is ? was - is : 0) << " bytes: the data files and the log "
            << was << " -> " << is << " bytes; " << before.records.dead
            << " superseded or deleted record(s) dropped, " << after.records.live << " kept\n";
  return 0;
}

int run_load(const std::string& dir) {
  struct stat st;
  // Only a regular file on stdin has a size to measure progress against; a pipe gives 0.
  uint64_t total = ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  auto db = open_writer(dir);
  Progress progress("load", total);
  std::string line, key, value, error;
  uint64_t number = 0, bytes = 0, stored = 0;
  // Each record is in the store as soon as it is put; a bad line stops the
  // load, and the records before it stay.
  auto stop = [&](const std::string& why) {
    fail("line " + std::to_string(number) + ": " + why + " (" + std::to_string(stored) +
         " record(s) before it were stored)");
  };
  while (std::getline(std::cin, line)) {
    ++number;
    // One more byte for the newline getline removed, so bytes tracks the file offset compared with
    // total.
    bytes += line.size() + 1;
    // Blank lines store nothing but still count, so reported line numbers match the input's.
    if (line.empty()) continue;
    if (!parse_line(line, &key, &value, &error)) stop(error);
    Status s = db->set_bytes(key, value);
    if (!s.ok()) stop(s.message());
    ++stored;
    progress.update(bytes, number);
  }
  // Runs once after the last line, not per record.
  Status s = db->persist();
  if (!s.ok()) fail(dir + ": persist: " + s.message());
  return 0;
}

// ---- salvage ----

// True when both paths name one existing directory.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // stat follows symlinks, and device plus inode identify the directory, so "a", "./a" and a
  // symlink to a all match; a missing path gives false.
  return ::stat(directory_path(a).c_str(), &sa) == 0 &&
         ::stat(directory_path(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int run_salvage(const std::string& dir, const std::string& target) {
  // Checked before anything opens, so the source is never the target of the copy.
  if (same_directory(dir, target)) fail("the new store must be another directory than " + dir);
  std::unique_ptr<Db> from;
  Status s = Db::open_read_only(dir, kCacheSize, &from, /*salvage=*/true, kCacheBytes);
  if (!s.ok()) fail_open(dir, s);
  StorePaths existing;
  // An openable store at the target means it already holds one; an absent directory passes, and
  // open_writer creates it.
  if (open_store_directory(target, &existing).ok()) {
    fail(target + " holds a store already: salvage into a new directory");
  }
  const OpenReport& found = from->report();
  if (!found.damage.empty()) std::cout << "note: " << found.damage << "\n";
  auto to = open_writer(target);
  // The first 20 losses are printed one by one; 25 lost prints 20 lines and then "lost: 5 more
  // record(s)".
  constexpr uint64_t kShown = 20;
  uint64_t copied = 0, lost = 0;
  // A salvage error is reported against the source directory; a failed put in the first callback
  // names the target instead.
  check(dir, from->salvage(
                 [&](const std::string& key, const std::string& value) {
                   Status put = to->set_bytes(key, value);
                   if (!put.ok()) fail(target + ": " + put.message());
                   ++copied;
                 },
                 [&](uint32_t id, const char* why) {
                   if (++lost <= kShown) {
                     std::cout << "lost: record " << id << ": " << why << "\n";
                   }
                 }));
  if (lost > kShown) std::cout << "lost: " << lost - kShown << " more record(s)\n";
  s = to->persist();
  if (!s.ok()) fail(target + ": persist: " + s.message());
  // Beyond the records it met, what the store held that the salvage could
  // not find.
  for (const std::string& what : found.unaccounted) std::cout << "unaccounted: " << what << "\n";
  std::cout << copied << " record(s) copied into " << target << ", " << lost
            << " could not be read\n";
  // Exit 1 when any record was lost or anything was left unaccounted for, even though the copy was
  // kept.
  return lost == 0 && found.unaccounted.empty() ? 0 : 1;
}

// ---- backup ----

int run_backup(const std::string& dir, const std::string& target) {
  // As a reader: the store's own directory gets no byte, and its writers
  // go on.
  auto db = open_reader(dir);
  uint64_t records = 0;
  Status s = db->backup(target, &records);
  // The status is printed unprefixed, as backup reports it.
  if (!s.ok()) fail(s.message());
  std::cout << records << " record(s) backed up into " << target << "\n";
  return 0;
}

int run_get(const std::string& dir, const std::string& key) {
  // A bad key fails before the directory is opened.
  require_utf8(key);
  auto db = open_reader(dir);
  bool found = false;
  check(dir, db->get(key, [&](const std::string* value) {
    found = value != nullptr;
    // The raw value bytes, with no newline after them.
    if (found) write_out(*value);
  }));
  // Nothing was written when found is false, so stdout stays empty on this failure.
  if (!found) fail("key not found");
  return 0;
}

int run_put(const std::string& dir, const std::string& key) {
  require_utf8(key);
  // All of stdin is read into memory before the writer opens.
  std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto db = open_writer(dir);
  Status s = db->set_bytes(key, std::move(value));
  if (!s.ok()) fail(s.message());
  return 0;
}

int run_delete(const std::string& dir, const std::string& key) {
  // A missing path fails here with the system's message, before the store check.
  require_directory(dir);
  require_utf8(key);
  // A delete from no store creates none.
  StorePaths existing;
  Status s = open_store_directory(dir, &existing);
  if (!s.ok()) fail_open(dir, s);
  auto db = open_writer(dir);
  bool found = false;
  // found tells whether the key existed; a missing key ends with exit 1.
  check(dir, db->delete_key(key, &found));
  if (!found) fail("key not found");
  return 0;
}

}  // namespace

// The global main below forwards here.
int main(int argc, char** argv) {
  CLI::App app{"corvid: inspect, verify, dump, load and edit a Corvid storage directory"};
  app.set_version_flag("--version", "corvid " CORVID_VERSION);
  // Exactly one subcommand, so the shared dir, key and target variables hold just that command's
  // arguments.
  app.require_subcommand(1);
  std::string dir, key;
  bool json = false;

  auto* stat = app.add_subcommand(
      "stat",
      "Sizes, snapshot, log and garbage of a store, read without changing a file (also beside "
      "a live writer)");
  stat->add_option("DIR", dir, "storage directory")->required();
  stat->add_flag("--json", json, "print one JSON object");
  auto* verify = app.add_subcommand(
      "verify",
      "Check the snapshot against the data files and the log, read-only; exit 0 when "
      "clean, 1 on damage, 2 when the directory cannot be read");
  verify->add_option("DIR", dir, "storage directory")->required();
  auto* dump = app.add_subcommand(
      "dump",
      "Write every live key and value as JSON lines {\"key\", \"value_b64\"}, changing no file");
  dump->add_option("DIR", dir, "storage directory")->required();
  auto* load = app.add_subcommand("load", "Read JSON lines from stdin into a store, then persist");
  load->add_option("DIR", dir, "storage directory (created if missing)")->required();
  auto* get = app.add_subcommand("get", "Write the value of KEY to stdout, changing no file");
  get->add_option("DIR", dir, "storage directory")->required();
  get->add_option("KEY", key, "the key")->required();
  std::string prefix;
  auto* keys = app.add_subcommand(
      "keys",
      "List the live keys, one per line in record order, changing no file; a key a line "
      "cannot show as it is (empty, holding a control character such as a newline, or "
      "beginning with '\"') is written as a JSON string, as dump writes keys");
  keys->add_option("DIR", dir, "storage directory")->required();
  keys->add_option("--prefix", prefix, "only the keys that begin with P")->type_name("P");
  auto* put = app.add_subcommand("put", "Store stdin as the value of KEY");
  put->add_option("DIR", dir, "storage directory (created if missing)")->required();
  put->add_option("KEY", key, "the key")->required();
  std::string target;
  auto* salvage = app.add_subcommand(
      "salvage",
      "Copy every record of DIR that can still be read and checked into the new store NEW, "
      "reporting the others; DIR is never written. Exit 0 when every record was copied and "
      "nothing of DIR is left unaccounted for");
  salvage->add_option("DIR", dir, "storage directory, damaged")->required();
  salvage->add_option("NEW", target, "the new storage directory (created)")->required();
  auto* backup = app.add_subcommand(
      "backup",
      "Copy SRC, compacted, as it stood after one finished write, into DEST, a new or empty "
      "directory; SRC is never written and its writers go on meanwhile");
  backup->add_option("SRC", dir, "storage directory")->required();
  backup->add_option("DEST", target, "the copy's directory (created; or empty)")->required();
  auto* vacuum = app.add_subcommand(
      "vacuum",
      "Rewrite the data files without superseded and deleted records, beside the package's "
      "writers in other processes, and say how many bytes that gave back");
  vacuum->add_option("DIR", dir, "storage directory")->required();
  auto* del = app.add_subcommand("delete", "Delete KEY");
  del->add_option("DIR", dir, "storage directory")->required();
  del->add_option("KEY", key, "the key")->required();

  // A write into a closed pipe fails with EPIPE instead of ending the
  // process, and the command ends quietly (ReaderGone).
  std::signal(SIGPIPE, SIG_IGN);
  // Returns from main on a parse error, --help or --version, with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);
  int code = 0;
  // Only the parsed subcommand tests true, so exactly one run_ function runs.
  try {
    if (*stat) code = run_stat(dir, json);
    if (*verify) code = run_verify(dir);
    if (*dump) code = run_dump(dir);
    if (*keys) code = run_keys(dir, prefix);
    if (*load) code = run_load(dir);
    if (*get) code = run_get(dir, key);
    if (*put) code = run_put(dir, key);
    if (*del) code = run_delete(dir, key);
    if (*salvage) code = run_salvage(dir, target);
    if (*vacuum) code = run_vacuum(dir);
    if (*backup) code = run_backup(dir, target);
    // Inside the try, so a late write failure here is handled like one during the command.
    finish_output();
  } catch (const ReaderGone&) {
    // A verdict already reached (verify's, salvage's) stands.
    return code;
  } catch (const Failure& f) {
    std::fprintf(stderr, "corvid: %s\n", f.message.c_str());
    return f.code;
  } catch (const Panic& p) {
    // Damage the engine reports itself is printed alone, as fail_open does.
    if (p.error().kind() == ErrorKind::kDamaged && p.error().code() == 0) {
      std::fprintf(stderr, "corvid: %s\n", p.error().message().c_str());
      return 1;
    }
    // Any other panic gets the directory and the source location where it was raised.
    std::fprintf(stderr, "corvid: %s: %s (at %s:%u)\n", dir.c_str(), p.error().message().c_str(),
                 source_path(p.where()), static_cast<unsigned>(p.where().line()));
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "corvid: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvid: %s\n", e.what());
    return 1;
  }
  return code;
}

}  // namespace corvid::cli

// The global entry point forwards to corvid::cli::main.
int main(int argc, char** argv) { return corvid::cli::main(argc, argv); }
