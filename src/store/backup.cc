/*
 * Prepares a backup's destination directory and writes a compacted copy of a store's live records
 * into it. open_backup_destination comes first: it splits off the parent, refuses a destination
 * inside the store, creates the directory or accepts an empty one, and records whether it made it
 * so that the destructor can remove it again. write_backup then copies each live id into .vac
 * files through RecordCopy, taking logged records first, commits them, renames them into place and
 * creates a synced empty log. Crash points mark the moments around the commit for tests.
 */
#include "store/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "format/record_row.h"
#include "format/span_reader.h"
#include "store/crash_point.h"
#include "store/record_check.h"
#include "store/record_copy.h"
#include "store/removed_unless_kept.h"

namespace corvid {

namespace {

Status refused(ErrorKind kind, const std::string& dest, const std::string& why) {
  return Status::Custom(kind, "backup destination " + quoted_dir(dest) + " " + why);
}

// A failure on the destination, naming it.
Status failed(const std::string& dest, const Status& s) {
  // The new status keeps the cause's kind but not its error number: code() is 0, and the number
  // survives only inside the message text.
  return Status::Custom(s.kind(), "backup destination " + quoted_dir(dest) + ": " + s.message());
}
Status failed(const std::string& dest, int code) { return failed(dest, Status::FromErrno(code)); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory open as `fd` is `store` or lies below it: its
// parents are walked up to the root. Only search permission is needed.
Status within(int fd, const struct stat& store, bool* inside) {
  *inside = false;
  // `at` starts as the caller's descriptor, which is never closed here; `up` owns each parent
  // opened since, and moving into it closes the one before.
  Fd up;
  int at = fd;
  for (;;) {
    struct stat here;
    if (::fstat(at, &here) != 0) return Status::FromErrno(errno);
    if (same_file(here, store)) {
      *inside = true;
      return Status();
    }
    const int parent = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return Status::FromErrno(errno);
    Fd next(parent);
    struct stat above;
    if (::fstat(parent, &above) != 0) return Status::FromErrno(errno);
    // At the root, ".." is the root itself, so equal device and inode end the walk without meeting
    // the store.
    if (same_file(above, here)) return Status();  // the root
    up = std::move(next);
    at = up.get();
  }
}

// Whether the directory open as `fd` holds no entry.
Status empty_directory(int fd, bool* empty) {
  // A descriptor of its own, because closedir closes the one fdopendir was given; the caller's
  // stays open.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Status::FromErrno(errno);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int code = errno;
    ::close(own);
    return Status::FromErrno(code);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closing(d, ::closedir);
  *empty = true;
  // Cleared so that a null from readdir can be told apart: the end of the directory leaves errno
  // at 0, a read error sets it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      *empty = false;
      return Status();
    }
  }
  return errno == 0 ? Status() : Status::FromErrno(errno);
}

Status damaged(const BackupSource& source, uint32_t id, const char* why) {
  return Status::Custom(ErrorKind::kDamaged,
                        damage_text(source.dir, "record " + std::to_string(id) + ": " + why));
}

}  // namespace

BackupDestination::~BackupDestination() {
  // Removing with AT_REMOVEDIR fails on a directory that still holds entries, so leftover files
  // keep it in place.
  if (created && !kept && parent) (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

Status BackupDestination::sync_parent() const {
  if (!created) return Status();
  const int fd = ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno(errno);
  Fd dir(fd);
  return sync_file(dir.get());
}

Status open_backup_destination(const std::string& dest, int store_dir, mode_t dir_mode,
                               BackupDestination* out) {
  struct stat store;
  if (::fstat(store_dir, &store) != 0) return Status::FromErrno(errno);
  // The parent, which must exist: nothing above the destination is made.
  std::string path = dest;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  out->name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only an empty dest is empty here, since stripping stops at one character; it is reported as
  // not found.
  if (path.empty()) return failed(dest, ENOENT);
  // "/", "." and "..": a directory that is there already, made by no one.
  Status s;
  bool inside = false;
  if (out->name != "" && out->name != "." && out->name != "..") {
    const int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return failed(dest, errno);
    out->parent = Fd(parent_fd);
    // Checked before mkdirat, so that no directory is made inside the store only to be refused.
    s = within(out->parent.get(), store, &inside);
    if (!s.ok()) return failed(dest, s);
    if (inside) {
      return refused(ErrorKind::kInvalidInput, dest, "lies inside the store it would copy");
    }
    // EEXIST is no failure: the entry is judged by the open and the emptiness check below, and
    // created stays false so the destructor leaves it alone.
    if (::mkdirat(out->parent.get(), out->name.c_str(), dir_mode) == 0) {
      out->created = true;
    } else if (errno != EEXIST) {
      return failed(dest, errno);
    }
  }
  s = StorePaths::open(dest, &out->paths);
  if (s.code() == ENOTDIR) {
    return refused(ErrorKind::kAlreadyExists, dest, "exists and is not a directory");
  }
  if (!s.ok()) return failed(dest, s);
  // Through a link too: the directory reached is what counts.
  s = within(out->paths.fd(), store, &inside);
  if (!s.ok()) return failed(dest, s);
  if (inside) return refused(ErrorKind::kInvalidInput, dest, "lies inside the store it would copy");
  bool empty = false;
  s = empty_directory(out->paths.fd(), &empty);
  if (!s.ok()) return failed(dest, s);
  if (!empty) {
    return refused(ErrorKind::kAlreadyExists, dest,
                   "is not empty: a backup goes into a new or empty directory");
  }
  return Status();
}

Status write_backup(const BackupSource& source, const StorePaths& dest, uint64_t* records) {
  *records = 0;
  // Until the commit, a failure takes the copies away again.
  RemovedUnlessKept copies(dest.fd(),
                           {vacuum_copy(dest.snapshot), vacuum_copy(dest.data.keys),
                            vacuum_copy(dest.data.vals), vacuum_copy(dest.data.offsets)});
  std::unique_ptr<RecordCopy> out;
  Status s = RecordCopy::create(dest, &out);
  if (!s.ok()) return s;
  // Rows, keys and values of ascending ids lie front to back in the files:
  // each is read in large spans.
  SpanReader rows(source.offsets.get(), uint64_t{source.record_count} * kRowSize);
  SpanReader key_bytes(source.keys.get(), source.keys_end);
  SpanReader value_bytes(source.vals.get(), source.vals_end);
  // Both lists ascend, so one forward iterator follows the live walk. With logged ids {3, 7} and
  // live ids 2, 3, 5: 2 is read from the files, 3 comes from the log, and at 5 the iterator
  // already stands at 7.
  auto logged = source.logged.begin();
  std::string_view row, key, value;
  source.live.for_each([&](uint32_t id) {
    // After the first failure each remaining id returns at once, keeping that failure in s; an id
    // at or past record_count has no row and is skipped.
    if (!s.ok() || id >= source.record_count) return;
    while (logged != source.logged.end() && logged->id < id) ++logged;
    if (logged != source.logged.end() && logged->id == id) {
      s = out->add(logged->key, logged->value);
      return;
    }
    s = rows.read(uint64_t{id} * kRowSize, kRowSize, &row);
    if (!s.ok()) {
      // A read that fails with no error number lies outside the span and is told as damage; an I/O
      // error keeps its number.
      if (s.code() == 0) s = damaged(source, id, "its row lies outside offsets.bin");
      return;
    }
    const RecordEntry e = decode_row(reinterpret_cast<const uint8_t*>(row.data()));
    // Every byte must lie below the ends taken with the moment; a row pointing past them would
    // read bytes that do not belong to this copy.
    if (!inside(e.key_offset, e.key_len, source.keys_end) ||
        !inside(e.val_offset, e.val_len, source.vals_end)) {
      s = damaged(source, id, "its row is not where appending left it");
      return;
    }
    s = key_bytes.read(e.key_offset, e.key_len, &key);
    if (s.ok()) s = value_bytes.read(e.val_offset, e.val_len, &value);
    if (s.code() == 0 && !s.ok()) {
      s = damaged(source, id, "its bytes lie beyond the end of keys.bin or vals.bin");
    }
    if (s.ok()) s = out->add(key, value);
  });
  if (s.ok()) s = out->finish(nullptr, {});
  if (!s.ok()) return s;
  crash_point("backup-copied");
  // Before keep(), any return drops the guard and the .vac files go with it; once the commit
  // succeeds they must stay.
  s = commit_copies(out->state(), dest);
  if (!s.ok()) return s;
  copies.keep();
  crash_point("backup-committed");
  // From here the directory opens to the copy; the renames only finish
  // what the next open would.
  for (const std::string* p :
       {&dest.data.keys, &dest.data.vals, &dest.data.offsets, &dest.snapshot}) {
    // If a rename fails, the committed snapshot still opens the directory to the copy, as the
    // comment above says.
    s = rename_file(dest.fd(), vacuum_copy(*p), *p);
    if (!s.ok()) return s;
  }
  Fd wal;
  // The new log is synced, then the directory, so that its entry and the renames before it last.
  s = create_fresh(dest.fd(), dest.wal, dest.wal, dest.mode, &wal);
  if (s.ok()) s = sync_file(wal.get());
  if (s.ok()) s = sync_file(dest.fd());
  // Counted from what the copy took in, which leaves out ids at or past record_count.
  if (s.ok()) *records = out->state().record_count;
  return s;
}

}  // namespace corvid
