// Decodes arbitrary bytes as wal.bin, unit after unit: plain entries and
// frames, and the zero-filled tails after a frame.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "format/log_reader.h"
#include "fuzz_checks.h"

// Runs two decoders over the same bytes: decode_wal_unit directly on a reader, then the WalUnits
// iterator. Each is checked for forward progress, the first for the contents of its entries, and
// WalUnits for how it names whatever follows its last whole unit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvid;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    BufferedReader in(bytes);
    std::vector<WalEntry> unit;
    uint64_t previous = 0;
    while (decode_wal_unit(in, size, &unit).ok()) {
      // Each successful unit must consume bytes, or the loop could spin forever.
      check_or_die(in.consumed() > previous && in.consumed() <= size, "progress within input");
      for (const WalEntry& entry : unit) {
        check_or_die(valid_utf8(entry.key), "keys are UTF-8");
        check_or_die(entry.type == WalEntry::Type::kPut || entry.value.empty(),
                     "delete has no value");
      }
      previous = in.consumed();
    }
  }
  WalUnits units(bytes);
  std::vector<WalEntry> unit;
  uint64_t previous = 0;
  while (units.next(&unit)) {
    check_or_die(units.whole_end() > previous && units.whole_end() <= size,
                 "progress within input");
    previous = units.whole_end();
  }
  check_or_die(units.whole_end() == previous, "whole end stays at the last unit");
  // Once next has returned false, a further call must not resume decoding.
  check_or_die(!units.next(&unit), "a stop is for good");
  const std::string_view tail = bytes.substr(units.whole_end());
  // Bytes past whole_end must be named by a tail kind other than kNone, and kNone must mean
  // nothing is left.
  check_or_die((units.tail() == WalTail::kNone) == tail.empty(), "a tail is named");
  if (units.tail() == WalTail::kZeros) {
    check_or_die(tail.find_first_not_of('\0') == std::string_view::npos, "zeros are zeros");
  }
  return 0;
}
