/*
 * Wraps the POSIX file calls the store uses, naming files relative to a directory descriptor,
 * repeating calls interrupted by a signal and turning errno into a Status. Opening checks the
 * result with fstat before handing over an Fd. create_fresh builds on remove_file, open_file,
 * file_mode and fchmod to make a new private file, then gives it the replaced file's mode. The
 * positional read and write helpers loop over short transfers, and the sync helpers wrap fsync,
 * fdatasync and sync_file_range.
 */
#include "format/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "format/file_names.h"

namespace corvid {

namespace {

// c_str() would cut a name short at a NUL and so name a different file; such names are refused
// before any call.
Status check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Status::Custom(ErrorKind::kInvalidInput, "file name contained an unexpected NUL byte");
  }
  return Status();
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return Status();
  return Status::FromErrno(errno);
}

// The directory above `path`, ignoring trailing slashes; "" when there is none
// named (a relative single component), "/" for a top-level one.
std::string parent_of(const std::string& path) {
  // Examples: "a/b/" gives "a", "/a" gives "/", "a" gives "", and "///", nothing but slashes,
  // gives "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, moving an Fd onto itself would close the descriptor it keeps.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Status();
  Status s = check_path(path);
  if (!s.ok()) return s;
  s = make_dir(path, mode);
  if (s.ok()) return s;
  // An error other than a missing parent, such as EEXIST, is success only when a directory now has
  // the name; a plain file there keeps the error.
  if (s.kind() != ErrorKind::kNotFound) return is_dir(path) ? Status() : s;
  // Parents get what a directory gets by default, as `mkdir -p` gives them.
  std::string parent = parent_of(path);
  // "/" is its own parent and stops the recursion there; an empty parent returns success at once.
  if (parent != path) {
    s = make_dirs(parent);
    if (!s.ok()) return s;
  }
  s = make_dir(path, mode);
  // Another process may have made the directory between the two attempts.
  if (!s.ok() && is_dir(path)) return Status();
  return s;
}

Status open_directory(const std::string& path, Fd* out) {
  Status s = check_path(path);
  if (!s.ok()) return s;
  const std::string dir = directory_path(path);
  for (;;) {
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw >= 0) {
      *out = Fd(raw);
      return Status();
    }
    if (errno != EINTR) return Status::FromErrno(errno);
  }
}

Status open_file(int dir, const std::string& name, int flags, Fd* out, mode_t mode) {
  Status s = check_path(name);
  if (!s.ok()) return s;
  Fd fd;
  for (;;) {
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps the open of a
    // FIFO with no writer from waiting.
    int raw = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
    if (raw >= 0) {
      fd = Fd(raw);
      break;
    }
    if (errno == ELOOP) {
      return Status::Custom(ErrorKind::kDamaged, name + " is a symbolic link, not a file");
    }
    if (errno != EINTR) return Status::FromErrno(errno);
  }
  if ((flags & O_DIRECTORY) == 0) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno);
    // Opening a directory with O_RDONLY succeeds, so it is caught here and reported as EISDIR.
    if (S_ISDIR(st.st_mode)) return Status::FromErrno(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      return Status::Custom(ErrorKind::kInvalidInput, name + " is not a regular file");
    }
    // A write through a second name would change a file outside the store
    // (or a copy of it made with hard links).
    if ((flags & (O_WRONLY | O_RDWR)) != 0 && st.st_nlink > 1) {
      return Status::Custom(ErrorKind::kDamaged,
                            name + " has another name (a hard link) outside the store's own files");
    }
  }
  *out = std::move(fd);
  return Status();
}

Status create_fresh(int dir, const std::string& name, const std::string& like, mode_t mode,
                    Fd* out) {
  mode_t replaced = 0;
  // Read before the removal, since `like` may be `name` itself.
  const bool keep_mode = file_mode(dir, like, &replaced);
  Status s = remove_file(dir, name);
  // If anything takes the name again between the removal and the open, O_EXCL fails with EEXIST
  // instead of opening that file.
  if (s.ok()) s = open_file(dir, name, O_WRONLY | O_CREAT | O_EXCL, out, keep_mode ? 0600 : mode);
  // Made private, then given the mode of the file it replaces: nobody the
  // old file kept out can open the new one in between.
  if (s.ok() && keep_mode && ::fchmod(out->get(), replaced) != 0) s = Status::FromErrno(errno);
  // A file created but not finished is closed and unlinked, so a failure leaves no half-made file
  // behind; the removal's own error is dropped.
  if (!s.ok() && *out) {
    out->reset();
    (void)remove_file(dir, name);
  }
  return s;
}

Status remove_file(int dir, const std::string& name) {
  Status s = check_path(name);
  if (!s.ok()) return s;
  // Flag 0 removes only non-directories: a directory by that name fails.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Status();
  return Status::FromErrno(errno);
}

Status rename_file(int dir, const std::string& from, const std::string& to) {
  Status s = check_path(from);
  if (s.ok()) s = check_path(to);
  if (!s.ok()) return s;
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return Status::FromErrno(errno);
  return Status();
}

bool path_exists(int dir, const std::string& name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW checks the entry itself, so a link whose target is gone still counts.
  return name.find('\0') == std::string::npos &&
         ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool file_mode(int dir, const std::string& name, mode_t* mode) {
  struct stat st;
  if (name.find('\0') != std::string::npos ||
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return false;
  }
  *mode = st.st_mode & 0777;
  return true;
}

Status file_length(int fd, uint64_t* length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::FromErrno(errno);
  *length = static_cast<uint64_t>(st.st_size);
  return Status();
}

Status set_length(int fd, uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Status::FromErrno(errno);
  }
  return Status();
}

Status reserve_beyond_end(int fd, uint64_t offset, uint64_t length) {
  // FALLOC_FL_KEEP_SIZE allocates the blocks without changing the length that fstat reports.
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Status::FromErrno(errno);
  }
  return Status();
}

Status sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Status::FromErrno(errno);
  }
  return Status();
}

// Offset 0 and length 0 cover the whole file, to its end.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Status::FromErrno(errno);
  }
  return Status();
}

Status sync_dir(const std::string& path) {
  Fd fd;
  Status s = open_directory(path, &fd);
  return s.ok() ? sync_file(fd.get()) : s;
}

Status read_exact_at(int fd, void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    // pread returning 0 means the file ended before n bytes arrived.
    if (got == 0) return Status::UnexpectedEof();
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return Status();
}

bool holds_bytes_at(int fd, const void* buf, size_t n, uint64_t offset) {
  constexpr size_t kChunk = 64 << 10;
  // Memory stays at 64 KiB whatever n is: n = 150000 compares 65536, 65536 and then 18928 bytes.
  std::unique_ptr<char[]> chunk(new char[std::min(n, kChunk)]);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const size_t want = std::min(n, kChunk);
    if (!read_exact_at(fd, chunk.get(), want, offset).ok()) return false;
    if (std::memcmp(chunk.get(), p, want) != 0) return false;
    p += want;
    n -= want;
    offset += want;
  }
  return true;
}

Status write_all_at(int fd, const void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    // A write that takes no bytes and reports no error would loop forever; it ends with the
    // short-write error instead.
    if (put == 0) return Status::WriteZero();
    p += put;
    n -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return Status();
}

Status write_all(int fd, const void* buf, size_t n, const char* zero_text, size_t* written) {
  auto* p = static_cast<const char*>(buf);
  *written = 0;
  while (*written < n) {
    ssize_t put = ::write(fd, p + *written, n - *written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    // Bytes already counted in *written stay counted, so the caller knows how much of the file
    // changed.
    if (put == 0) return Status::Custom(ErrorKind::kWriteZero, zero_text);
    *written += static_cast<size_t>(put);
  }
  return Status();
}

}  // namespace corvid
