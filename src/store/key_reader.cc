/*
 * add() gathers entries into one span while each key starts at or after the span's end, at most
 * kMaxGap beyond it, and ends within kMaxSpan of the span's start. finish() reads the span in one
 * call and cuts each key from it.
 */
#include "store/key_reader.h"

namespace corvid {

Status KeyReader::add(const RecordEntry& entry) {
  uint64_t end = entry.key_offset + entry.key_len;
  // Example: with the span at [0, 100), a key at 8292 joins and one at 8293 starts a new span; so
  // does any key before 100.
  bool joins = !pending_.empty() && entry.key_offset >= span_end_ &&
               entry.key_offset - span_end_ <= kMaxGap && end - span_start_ <= kMaxSpan;
  if (!joins) {
    Status s = finish();
    if (!s.ok()) return s;
    span_start_ = entry.key_offset;
  }
  span_end_ = end;
  pending_.push_back(entry);
  return Status();
}

Status KeyReader::finish() {
  if (pending_.empty()) return Status();
  Status s = files_.read_keys(span_start_, span_end_ - span_start_, &span_);
  if (!s.ok()) return s;
  for (const RecordEntry& e : pending_) {
    out_->emplace_back(span_.data() + (e.key_offset - span_start_), e.key_len);
  }
  pending_.clear();
  return Status();
}

}  // namespace corvid
