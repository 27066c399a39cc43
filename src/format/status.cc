/*
 * Builds the heap-held record behind a failed Status from an error number, from a kind with fixed
 * text, or by rewording another status, and turns it into text. description() prefers the fixed
 * text and otherwise asks the C library to describe the number; message() adds the number only
 * when one is set.
 */
#include "format/status.h"

#include <cerrno>
#include <cstring>

namespace corvid {

namespace {

// The one table from error numbers to kinds; front ends choose by kind.
ErrorKind kind_of_errno(int code) {
  // Several numbers share one kind: EPERM and EACCES both read as permission denied, and any
  // number not listed here, ENOTDIR for one, becomes kUncategorized.
  switch (code) {
    case EPERM:
    case EACCES:
      return ErrorKind::kPermissionDenied;
    case ENOENT:
      return ErrorKind::kNotFound;
    case EINTR:
      return ErrorKind::kInterrupted;
    case EAGAIN:
      return ErrorKind::kWouldBlock;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EPIPE:
      return ErrorKind::kBrokenPipe;
    case ECONNABORTED:
      return ErrorKind::kConnectionAborted;
    case ECONNRESET:
      return ErrorKind::kConnectionReset;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ECONNREFUSED:
      return ErrorKind::kConnectionRefused;
    default:
      return ErrorKind::kUncategorized;
  }
}

}  // namespace

Status Status::FromErrno(int code) {
  Status s;
  s.rep_.reset(new Rep{kind_of_errno(code), code, std::string()});
  return s;
}

Status Status::Custom(ErrorKind kind, std::string text) {
  Status s;
  s.rep_.reset(new Rep{kind, 0, std::move(text)});
  return s;
}

Status Status::Reworded(const Status& cause, std::string text) {
  Status s;
  s.rep_.reset(new Rep{cause.kind(), cause.code(), std::move(text)});
  return s;
}

std::string Status::description() const {
  // An ok status has code 0, so it returns empty text without reading rep_; a reworded status
  // keeps its number beside its text, and the text wins.
  if (code() == 0 || !rep_->text.empty()) return rep_ ? rep_->text : std::string();
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(rep_->code, buf, sizeof buf);
}

std::string Status::message() const {
  if (code() == 0) return description();
  return description() + " (os error " + std::to_string(rep_->code) + ")";
}

}  // namespace corvid
