// The writer's log as the Db drives it: each change made as durable as the
// instance's durability asks, or taken back out; the log written out on
// request; and the emptying of the log after a vacuum, on a thread of its
// own when the policy says so.
#include <unistd.h>

#include <cerrno>

#include "format/file_util.h"
#include "store/db.h"

namespace corvid {

Status Db::flush_log() {
  if (log_ == nullptr || !usable().ok()) return Status();
  SharedLock store_lock(store_mu_);
  ExclusiveLock log_lock(log_mu_);
  Status s = log().flush();
  // The log holds every held append, so a failure to complete the files
  // loses nothing: persist and close, which need them, report it.
  if (s.ok()) (void)store_->write_held();
  return s;
}

Status Db::append_frame(std::string_view frame) {
  LogWriter& writer = log();
  const uint64_t at = writer.end();
  // Zeros the tail's reservation leaves past the log's end read as a torn
  // tail only after a frame: the first frame of a log goes by write(2). So
  // does a frame longer than the writer's buffer: one system call costs
  // less than a fault for each page it fills.
  if (writer.pending() != 0 || !writer.framed() || frame.size() > kLogBufferSize ||
      !tail_.can_write(at, frame.size())) {
    const uint64_t cuts = writer.cuts();
    Status s = writer.append_frame(frame);
    publish_cut_locked(cuts);
    return s;
  }
  Status s = tail_.write(at, frame, writer.cuts());
  if (s.ok()) writer.appended_elsewhere(frame.size(), tail_.blocks_end());
  return s;
}

void Db::roll_back(uint64_t mark) {
  LogWriter& writer = log();
  const uint64_t end = writer.end();
  const uint64_t cuts = writer.cuts();
  // Behind a frame, zeros take an entry back without cutting the file,
  // whose reserved blocks other writers may be about to write into.
  if (writer.pending() == 0 && end > mark && writer.framed_before(mark) &&
      tail_.can_write(mark, end - mark) && tail_.take_back(mark, end).ok()) {
    writer.taken_back_elsewhere(mark);
  } else {
    (void)writer.roll_back(mark);
  }
  publish_cut_locked(cuts);
  // A synced entry that was taken back must not come back after a power loss.
  if (durability_ == Durability::kSync) (void)sync_data(log().fd());
}

void Db::publish_cut_locked(uint64_t cuts_before) {
  if (shared_ == nullptr || log().cuts() == cuts_before) return;
  // Writers of other processes keep the blocks they reserved past the log's
  // end for as long as the file is only appended to; a cut may have given
  // them back, and a store into a page past the file's end is lost without
  // a fault. Published as an install, it has them all take the file up anew.
  shared_->assert_held();
  shared_->begin_install();
  shared_->end_install();
  publish_install_locked();
}

Status Db::settle_log(uint64_t mark, Status appended) {
  Status s = std::move(appended);
  // Other processes read the log's file: a shared store's change is there
  // before the call returns, whatever the durability.
  if (s.ok() && (durability_ != Durability::kBuffered || shared_ != nullptr)) {
    s = log().flush();
    if (s.ok() && durability_ == Durability::kSync) s = sync_data(log().fd());
  }
  if (!s.ok()) roll_back(mark);
  return s;
}

Db::LogCut::~LogCut() {
  if (!long_call_.counting()) return;  // moved from
  // An errno, not a Status: on the cut's thread nothing may allocate.
  int error;
  do {
    error = ::ftruncate(fd_, 0) == 0 ? 0 : errno;
  } while (error == EINTR);
  *error_ = error;
}

void Db::finish_cut() {
  log_cut_.wait();
  // A cut that failed is tried once more here, behind the gate again, where
  // a failure leaves the writer's view of the file as it was, as any failed
  // emptying does.
  if (log_cut_error_ == 0) {
    (void)log_->file_emptied();
  } else {
    LoadGate gate = LoadGate::for_installing(log_->fd());
    (void)log_->empty_file();
  }
}

Status Db::empty_log(LoadGate gate) {
  (void)log();  // the cut before, if any, is done
  // Another process appends to the log once the writer lock is let go: the
  // cut of a shared store's log is done before then.
  if (release_ == WriterPolicy::Release::kOnThread && shared_ == nullptr) {
    log_cut_.release(LogCut(log_->fd(), std::move(gate), &log_cut_error_, &long_calls_));
    // Without a thread to be had, the cut is done already.
    if (!log_cut_.running()) finish_cut();
    return Status();
  }
  return log_->empty_file();
}

}  // namespace corvid
