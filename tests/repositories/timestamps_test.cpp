/*
 * Checks the text form used for stored timestamps. Encoding writes a +00:00 offset and trims the
 * fraction to the fewest of 3, 6 or 9 digits. Parsing accepts Z, numeric offsets, a space
 * separator and missing seconds, and rejects unknown suffixes and impossible dates.
 */
#include <gtest/gtest.h>

#include "storage/repositories/timestamps.h"

namespace timestamps_test {

using namespace kestrune;
using storage::encode_timestamp;
using storage::parse_stored_timestamp;

TEST(StoredTimestamps, EncodeUsesPlusZeroAndFewestDigits) {
  auto t = *types::Timestamp::from_civil(2025, 3, 1, 10, 20, 30);
  EXPECT_EQ(encode_timestamp(t), "2025-03-01T10:20:30+00:00");
  EXPECT_EQ(encode_timestamp(*t.plus(std::chrono::microseconds(123456))), "2025-03-01T10:20:30.123456+00:00");
  EXPECT_EQ(encode_timestamp(*t.plus(std::chrono::milliseconds(5))), "2025-03-01T10:20:30.005+00:00");
  EXPECT_EQ(encode_timestamp(*t.plus(std::chrono::nanoseconds(1))), "2025-03-01T10:20:30.000000001+00:00");
}

TEST(StoredTimestamps, ReadsEveryStoredForm) {
  auto t = *types::Timestamp::from_civil(2025, 3, 1, 10, 20, 30);
  for (auto text : {"2025-03-01T10:20:30Z", "2025-03-01T10:20:30+00:00", "2025-03-01 10:20:30",
                    "2025-03-01T12:20:30+02:00", "2025-03-01T10:20:30.000Z"}) {
    // "2025-03-01T12:20:30+02:00" names 10:20:30 UTC, so the offset is subtracted before
    // comparing.
    EXPECT_EQ(parse_stored_timestamp(text), t) << text;
  }
  EXPECT_EQ(parse_stored_timestamp("2025-03-01 10:20"), *types::Timestamp::from_civil(2025, 3, 1, 10, 20, 0));
  for (auto bad : {"", "yesterday", "2025-03-01T10:20:30 UTC", "2025-13-01 00:00:00"}) {
    EXPECT_FALSE(parse_stored_timestamp(bad).has_value()) << bad;
  }
}

}  // namespace timestamps_test
