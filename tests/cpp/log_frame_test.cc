/*
 * Tests framed write-ahead log entries end to end. CRC-32C is checked in software and, where the
 * CPU has it, in hardware. Frames are built with FrameBuilder and written as raw bytes to a
 * temporary wal.bin, often beside plain entries, damaged, cut short or padded with zeros. read_wal
 * replays them, and the replayed changes are compared as short strings. decode_wal_views must
 * agree with that replay on the same bytes. Last, Db::open runs over such a log to show which
 * changes a store keeps and how much of the file it keeps.
 */
#include "format/log_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db_util.h"
#include "format/crc32c.h"
#include "format/log_reader.h"
#include "format/log_views.h"
#include "store/db.h"
#include "temp_dir.h"

namespace corvid {
namespace {

// The bytes of a plain put of "a" = "xy" and a plain delete of "a", exactly as
// FramesHoldEntriesInTheLogsOwnBytes finds them inside a frame; the explicit lengths keep the
// embedded zero bytes.
const std::string kPutA("\0\0\0\0\1\0\0\0\0\0\0\0a\2\0\0\0\0\0\0\0xy", 23);
const std::string kDeleteA("\1\0\0\0\1\0\0\0\0\0\0\0a", 13);

// Truncates and rewrites the whole file, so each case in a loop starts from only its own bytes.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A null value becomes a delete, while an empty string is a put of an empty value, which replays
// as "c=".
std::string frame_of(std::initializer_list<std::pair<std::string, const char*>> changes) {
  FrameBuilder b;
  for (const auto& [key, value] : changes) {
    if (value == nullptr) {
      b.add_delete(key);
    } else {
      b.add_put(key, value);
    }
  }
  // decode_frame_body reports the place passed here back as first_id 7, keys_at 100 and vals_at
  // 200.
  return std::string(b.finish({7, 100, 200}));
}

struct Replayed {
  std::vector<std::string> changes;  // "key=value" or "-key"
  WalReplay replay;
};

Replayed replay(const std::string& path) {
  Replayed r;
  EXPECT_TRUE(read_wal(
                  AT_FDCWD, path,
                  [&](WalEntry& e) {
                    r.changes.push_back(e.type == WalEntry::Type::kPut ? e.key + "=" + e.value
                                                                       : "-" + e.key);
                  },
                  &r.replay)
                  .ok());
  return r;
}

// 0xE3069283 is the published CRC-32C check value of "123456789".
TEST(LogFrameTest, Crc32cMatchesTheCastagnoliCheckValue) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  const std::string text = "the quick brown fox jumps over the lazy dog, twice over";
  // Every split point, including 0 and the full length, must give the same result when the
  // prefix's CRC is extended over the rest.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(crc32c_extend(crc32c(text.data(), cut), text.data() + cut, text.size() - cut),
              crc32c(text.data(), text.size()));
  }
}

TEST(LogFrameTest, Crc32cInstructionAgreesWithSoftware) {
  EXPECT_EQ(crc32c_extend_software(0, "123456789", 9), 0xE3069283u);
  const Crc32cExtend hardware = crc32c_hardware();
  // Only the software path is tested on machines whose crc32c_hardware() returns null.
  if (hardware == nullptr) GTEST_SKIP() << "no CRC-32C instruction here";
  EXPECT_EQ(hardware(0, "123456789", 9), 0xE3069283u);
  std::mt19937_64 random(27);
  std::vector<uint8_t> bytes(300 + 8);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  // Starts 0 to 7 cover each alignment within 8 bytes, lengths run 0 to 300, and each pair is
  // tried from seed 0 and from a random seed; the buffer of 308 bytes fits start 7 with length
  // 300.
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; n + start <= bytes.size() && n <= 300; ++n) {
      const auto seed = static_cast<uint32_t>(random());
      for (uint32_t crc : {0u, seed}) {
        ASSERT_EQ(hardware(crc, bytes.data() + start, n),
                  crc32c_extend_software(crc, bytes.data() + start, n))
            << "start " << start << ", length " << n << ", crc " << crc;
      }
    }
  }
}

TEST(LogFrameTest, FramesHoldEntriesInTheLogsOwnBytes) {
  FrameBuilder b;
  b.add_put("a", "xy");
  b.add_delete("a");
  const std::string frame(b.finish({}));
  // Between header and trailer a frame holds its entries in the same encoding as plain entries in
  // the log.
  EXPECT_EQ(frame.substr(kFrameHeaderSize, frame.size() - kFrameHeaderSize - kFrameTrailerSize),
            kPutA + kDeleteA);
}

TEST(LogFrameTest, FramesReplayBesidePlainEntriesInOrder) {
  const std::string path = temp_dir() + "/wal.bin";
  const std::string frame = frame_of({{"b", "1"}, {"a", nullptr}, {"c", ""}});
  write_file(path, kPutA + frame + kDeleteA);
  Replayed r = replay(path);
  // The frame's entries replay in their own order, between the plain put before the frame and the
  // plain delete after it.
  EXPECT_EQ(r.changes, (std::vector<std::string>{"a=xy", "b=1", "-a", "c=", "-a"}));
  EXPECT_EQ(r.replay.entries, 5u);
  // Nothing is cut, so the whole file counts as whole.
  EXPECT_EQ(r.replay.whole_end, kPutA.size() + frame.size() + kDeleteA.size());
  EXPECT_FALSE(r.replay.torn());

  FramePlace place;
  std::vector<WalEntry> entries;
  // The body starts four bytes into the frame and is given the frame's remaining length.
  BufferedReader in(std::string_view(frame).substr(4));
  ASSERT_TRUE(decode_frame_body(in, frame.size() - 4, &place, &entries).ok());
  EXPECT_EQ(place.first_id, 7u);
  EXPECT_EQ(place.keys_at, 100u);
  EXPECT_EQ(place.vals_at, 200u);
}

TEST(LogFrameTest, AFrameCutAnywhereOrDamagedAnywhereReplaysNoneOfItsEntries) {
  const std::string path = temp_dir() + "/wal.bin";
  const std::string frame = frame_of({{"k1", "v1"}, {"k2", nullptr}, {"k3", "value three"}});
  // Each strict prefix of the frame: none of its three entries replay, and whole_end stays at
  // kPutA's 23 bytes.
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    write_file(path, kPutA + frame.substr(0, cut));
    Replayed r = replay(path);
    EXPECT_EQ(r.changes, std::vector<std::string>{"a=xy"}) << "cut at " << cut;
    EXPECT_TRUE(r.replay.torn());
    EXPECT_EQ(r.replay.whole_end, kPutA.size());
  }
  // Both the low and the high bit of each byte from offset 4 on are flipped. The intact kDeleteA
  // after the damage must not replay either, because the reading stops at the damaged frame.
  for (size_t at = 4; at < frame.size(); ++at) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::string damaged = frame;
      damaged[at] = static_cast<char>(damaged[at] ^ bit);
      write_file(path, kPutA + damaged + kDeleteA);
      Replayed r = replay(path);
      EXPECT_EQ(r.changes, std::vector<std::string>{"a=xy"}) << "byte " << at;
      EXPECT_EQ(r.replay.whole_end, kPutA.size());
    }
  }
}

// What a follower decodes in place is what a replay of the same bytes
// takes up, and stops where the replay stops: cut anywhere, damaged
// anywhere, a count or a length out of reach, a key that is not text.
TEST(LogFrameTest, ViewsDecodeWhatAReplayTakesUp) {
  const std::string path = temp_dir() + "/wal.bin";
  std::string counted = frame_of({{"k", "v"}});
  const uint32_t count = 0xFFFFFFFF;
  std::memcpy(counted.data() + 4, &count, 4);
  // The checksum in the last four bytes is recomputed over everything before it, so only the
  // impossible count is wrong.
  const uint32_t crc = crc32c(counted.data(), counted.size() - 4);
  std::memcpy(counted.data() + counted.size() - 4, &crc, 4);
  // kDeleteA with its one-byte key replaced by 0xFF, a byte that never occurs in UTF-8 text.
  const std::string not_text("\1\0\0\0\1\0\0\0\0\0\0\0\xff", 13);
  const std::string log = kPutA + frame_of({{"k1", "v1"}, {"k2", nullptr}, {"k3", "value 3"}}) +
                          kDeleteA + frame_of({{"", ""}, {"k4", std::string(300, 'x').c_str()}}) +
                          frame_of({{"k5", nullptr}});
  std::vector<std::string> logs;
  // Every prefix from empty to the full log, then every single byte XORed with 0x41, then each bad
  // tail followed by a good put that must not be reached.
  for (size_t cut = 0; cut <= log.size(); ++cut) logs.push_back(log.substr(0, cut));
  for (size_t at = 0; at < log.size(); ++at) {
    logs.push_back(log);
    logs.back()[at] = static_cast<char>(logs.back()[at] ^ 0x41);
  }
  // The third tail is a valid frame missing its first byte.
  for (const std::string& tail : {counted, not_text, frame_of({{"k", "v"}}).substr(1)}) {
    logs.push_back(log + tail + kPutA);
  }
  for (const std::string& bytes : logs) {
    write_file(path, bytes);
    Replayed r = replay(path);
    // From an offset past the log's start, as a follower reads.
    std::vector<WalEntryView> views(3);  // what the last call left goes
    uint64_t end = 0;
    // 1000 stands for the log offset where these bytes begin. When only kPutA is whole, end must
    // come back as 1000 + 23.
    decode_wal_views(bytes, 1000, &views, &end);
    std::vector<std::string> changes;
    for (const WalEntryView& e : views) {
      changes.push_back(e.type == WalEntry::Type::kPut
                            ? std::string(e.key) + "=" + std::string(e.value)
                            : "-" + std::string(e.key));
    }
    EXPECT_EQ(changes, r.changes) << testing::PrintToString(bytes);
    EXPECT_EQ(end, 1000 + r.replay.whole_end) << testing::PrintToString(bytes);
  }
}

TEST(LogFrameTest, ZerosAfterAFrameAreATornTailNotEntries) {
  const std::string path = temp_dir() + "/wal.bin";
  const std::string frame = frame_of({{"k", "v"}});
  // Runs that decode as empty puts (20 bytes each) and runs that tear one;
  // 200 KiB spans the reading's blocks.
  for (size_t zeros : {1, 19, 20, 21, 40, 4096, 200 << 10}) {
    // Whether or not the count is a multiple of 20, zeros that run to the file's end after a frame
    // are all dropped, and whole_end stays at the frame's end.
    write_file(path, kPutA + frame + std::string(zeros, '\0'));
    Replayed r = replay(path);
    EXPECT_EQ(r.changes, (std::vector<std::string>{"a=xy", "k=v"})) << zeros;
    EXPECT_EQ(r.replay.whole_end, kPutA.size() + frame.size()) << zeros;
    EXPECT_TRUE(r.replay.torn()) << zeros;
    EXPECT_EQ(r.replay.tail, WalTail::kZeros) << zeros;
  }
  // Zeros that do not reach the end are entries, whatever their number; a
  // non-zero byte far into the run is found.
  for (size_t puts : {1, 3, 12000}) {
    // The changes are the frame's "k=v", then one "=" per 20 zeros, then "-a", so puts + 2 in all.
    write_file(path, frame + std::string(20 * puts, '\0') + kDeleteA);
    Replayed r = replay(path);
    ASSERT_EQ(r.changes.size(), puts + 2) << puts;
    EXPECT_EQ(r.changes[1], "=");
    EXPECT_EQ(r.changes.back(), "-a");
    EXPECT_FALSE(r.replay.torn());
  }
  write_file(path, frame + std::string(200 << 10, '\0') + "\x01");
  Replayed r = replay(path);
  // The frame gives one change and the zeros give 204800 / 20 = 10240 empty puts, so 10241
  // changes; only the trailing 0x01 byte is left undecoded.
  EXPECT_EQ(r.changes.size(), 1 + (200 << 10) / 20);
  EXPECT_EQ(r.replay.tail, WalTail::kUndecodable);
  EXPECT_EQ(r.replay.file_length - r.replay.whole_end, 1u);
}

TEST(LogFrameTest, ZerosInALogWithoutFramesAreEmptyPutsAsEver) {
  const std::string path = temp_dir() + "/wal.bin";
  // With no frame in the log, 40 zeros replay as two empty puts and nothing is torn.
  write_file(path, kPutA + std::string(40, '\0'));
  Replayed r = replay(path);
  EXPECT_EQ(r.changes, (std::vector<std::string>{"a=xy", "=", "="}));
  EXPECT_FALSE(r.replay.torn());
  // Zeros before the first frame are entries too.
  const std::string frame = frame_of({{"k", "v"}});
  write_file(path, std::string(20, '\0') + frame);
  EXPECT_EQ(replay(path).changes, (std::vector<std::string>{"=", "k=v"}));
}

TEST(LogFrameTest, TheTailIsNamedByWhatStoppedTheReading) {
  const std::string path = temp_dir() + "/wal.bin";
  const std::string frame = frame_of({{"k", "v"}, {"l", "w"}});
  std::string flipped = frame;
  // A flipped payload byte fails the checksum. A frame missing its last byte, or an unknown
  // leading byte, cannot be decoded. Seven zeros, too few for a 20-byte empty put, are named
  // kZeros.
  flipped[kFrameHeaderSize + 2] ^= 0x10;
  const struct {
    std::string bytes;
    WalTail tail;
  } cases[] = {
      {frame + frame, WalTail::kNone},
      {frame + flipped + frame, WalTail::kBadChecksum},
      {frame + frame.substr(0, frame.size() - 1), WalTail::kUndecodable},
      {frame + "\x07garbage", WalTail::kUndecodable},
      {kPutA + std::string(7, '\0'), WalTail::kZeros},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    Replayed r = replay(path);
    EXPECT_EQ(r.replay.tail, c.tail) << r.changes.size();
    EXPECT_EQ(r.replay.torn(), c.tail != WalTail::kNone);
  }
}

TEST(LogFrameTest, AHostileFrameLengthOrCountAllocatesNothing) {
  const std::string path = temp_dir() + "/wal.bin";
  std::string frame = frame_of({{"k", "v"}});
  // The third length is the frame's own byte count; it still replays nothing.
  for (uint64_t length : {uint64_t{1} << 62, ~uint64_t{0}, uint64_t{frame.size()}}) {
    std::string hostile = frame;
    // Only the length field changes, and the checksum is left as it was.
    std::memcpy(hostile.data() + 8, &length, 8);
    write_file(path, hostile);
    Replayed r = replay(path);
    EXPECT_TRUE(r.changes.empty());
    EXPECT_TRUE(r.replay.torn());
  }
  // A count the payload cannot hold, with a checksum that holds.
  FrameBuilder b;
  b.add_put("k", "v");
  std::string counted(b.finish({}));
  const uint32_t count = 0xFFFFFFFF;
  std::memcpy(counted.data() + 4, &count, 4);
  // With the checksum made to match, only the count check stands between this frame and replay.
  const uint32_t crc = crc32c(counted.data(), counted.size() - 4);
  std::memcpy(counted.data() + counted.size() - 4, &crc, 4);
  write_file(path, counted);
  EXPECT_TRUE(replay(path).changes.empty());
}

TEST(LogFrameTest, AStoreOpensWithTheChangesOfItsLogsFrames) {
  const std::string dir = temp_dir();
  write_file(dir + "/wal.bin", kPutA + frame_of({{"b", "1"}, {"a", nullptr}, {"c", "3"}}));
  std::unique_ptr<Db> db;
  // Opening replays the log: "a" is put by kPutA and then deleted inside the frame.
  ASSERT_TRUE(Db::open(dir, {.cache_size = 16}, &db).ok());
  EXPECT_EQ(value_of(*db, "a"), "<none>");
  EXPECT_EQ(value_of(*db, "b"), "1");
  EXPECT_EQ(value_of(*db, "c"), "3");
  std::string key, value;
  // The first entry in the file is still the plain put of "a", so replay leaves the file's bytes
  // as they were.
  ASSERT_TRUE(first_nonempty(AT_FDCWD, dir + "/wal.bin", &key, &value).ok());
  EXPECT_EQ(key, "a");
  EXPECT_EQ(value, "xy");
}

// A writer's open cuts what a replay stopped at: a zero-filled tail, or a
// damaged frame with everything after it.
TEST(LogFrameTest, AWritersOpenCutsAZeroTailAndADamagedFrameWithAllAfterIt) {
  const std::string first = frame_of({{"a", "1"}, {"b", "2"}});
  const std::string second = frame_of({{"a", "3"}, {"c", "4"}});
  const std::string third = frame_of({{"d", "5"}});
  std::string flipped = second;
  // One bit in the middle of the second frame, so its checksum fails.
  flipped[flipped.size() / 2] ^= 0x01;
  // The third frame is intact but follows the damaged one, so it is dropped with it.
  for (const std::string& tail : {std::string(4096, '\0'), flipped + third}) {
    const std::string dir = temp_dir();
    write_file(dir + "/wal.bin", first + tail);
    {
      std::unique_ptr<Db> db;
      ASSERT_TRUE(Db::open(dir, {.cache_size = 16}, &db).ok());
      EXPECT_TRUE(db->report().log.torn());
      EXPECT_EQ(value_of(*db, "a"), "1");
      EXPECT_EQ(value_of(*db, "c"), "<none>");
      EXPECT_EQ(value_of(*db, "d"), "<none>");
      EXPECT_EQ(value_of(*db, ""), "<none>");
      uint64_t live = 0;
      ASSERT_TRUE(db->len(&live).ok());
      // Only "a" = "1" and "b" = "2" from the first frame are live.
      EXPECT_EQ(live, 2u);
    }
    std::ifstream wal(dir + "/wal.bin", std::ios::binary | std::ios::ate);
    // Read after the store has closed: the file now ends exactly where the first frame does.
    EXPECT_EQ(static_cast<size_t>(wal.tellg()), first.size());
  }
}

}  // namespace
}  // namespace corvid
