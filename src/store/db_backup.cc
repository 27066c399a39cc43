// Backing up an open store (backup.h): the moment taken under the locks a
// write takes, the copy written without any.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "store/backup.h"
#include "store/crash_point.h"
#include "store/db.h"

namespace corvid {

namespace {

// A descriptor of its own to the file `fd` has open; none for none.
Status duplicate(int fd, Fd* out) {
  if (fd < 0) return Status();
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Status::FromErrno(errno);
  *out = Fd(dup);
  return Status();
}

}  // namespace

Status Store::backup_source(BackupSource* out) const {
  roaring_bitmap_t* live = roaring_bitmap_copy(state_.live.raw());
  if (live == nullptr) throw std::bad_alloc();
  out->dir = dir_;
  out->live = Bitmap(live);
  out->record_count = state_.record_count;
  out->keys_end = state_.keys_end;
  out->vals_end = state_.vals_end;
  Status s = duplicate(files_.keys_fd(), &out->keys);
  if (s.ok()) s = duplicate(files_.vals_fd(), &out->vals);
  if (s.ok()) s = duplicate(files_.offsets_fd(), &out->offsets);
  if (!s.ok()) return s;
  struct stat st;
  if (out->keys && ::fstat(out->keys.get(), &st) == 0) out->file_mode = st.st_mode & 0777;
  out->logged.clear();
  if (read_only()) {
    for (const auto& [id, record] : logged_) {
      if (state_.live.contains(id)) out->logged.push_back({id, record.key, record.value});
    }
    std::sort(
        out->logged.begin(), out->logged.end(),
        [](const BackupSource::Logged& a, const BackupSource::Logged& b) { return a.id < b.id; });
  }
  return Status();
}

Status Db::backup(const std::string& dest, uint64_t* records) {
  Status s = usable();
  if (!s.ok()) return s;
  if (in_transaction()) {
    return Status::Custom(ErrorKind::kUncategorized,
                          "a transaction of storage directory " + quoted_dir(paths_.dir) +
                              " is open on this thread: back it up once the transaction ends");
  }
  // The copy's directory takes the store's permission bits.
  struct stat st;
  if (::fstat(paths_.fd(), &st) != 0) return Status::FromErrno(errno);
  BackupDestination to;
  s = open_backup_destination(dest, paths_.fd(), st.st_mode & 0777, &to);
  if (!s.ok()) return s;
  BackupSource source;
  if (writer_) {
    // Every process's writes wait, as for a write of their own, while the
    // moment is taken: what is held in memory is written out, and the
    // store is caught up with the last commit of any process.
    WriteLock write_lock(*this);
    s = write_lock.status();
    if (s.ok()) {
      SharedLock store_lock(store_mu_);
      ExclusiveLock log_lock(log_mu_);
      s = store_->write_held();
      if (s.ok()) s = store_->backup_source(&source);
    }
  } else {
    // A reader takes no lock of other processes: its view, caught up now,
    // is the state after some commit.
    s = follow();
    if (s.ok()) {
      SharedLock store_lock(store_mu_);
      s = store_->backup_source(&source);
    }
  }
  uint64_t copied = 0;
  stop_point("backup-taken");
  if (s.ok()) {
    to.paths.mode = source.file_mode;
    s = write_backup(source, to.paths, &copied);
    if (s.ok()) s = to.sync_parent();
    if (!s.ok() && s.code() != 0) {
      s = Status::Custom(s.kind(), "backup of storage directory " + quoted_dir(paths_.dir) +
                                       " into " + quoted_dir(dest) + ": " + s.message());
    }
  }
  if (!s.ok()) return s;
  to.kept = true;
  if (records != nullptr) *records = copied;
  return Status();
}

}  // namespace corvid
