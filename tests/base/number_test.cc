// The checked digit parser every number format builds on.
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace brindleport {
namespace {

// A row passes only when the whole text is digits of its base and the value is at most max, which
// is inclusive: 65535 passes against 65535, but 65536 fails.
TEST(ParseDigitsTest, WholeTextInRangeOnly) {
  // Twenty-seven digits that are mostly leading zeros still give 42, and 18446744073709551616, one
  // past UINT64_MAX, must be refused rather than wrap.
  const struct {
    const char* name;
    const char* text;
    int base;
    uint64_t max;
    std::optional<uint64_t> expected;
  } rows[] = {
      {"decimal", "1234", 10, UINT64_MAX, 1234},
      {"leading zeros", "000000000000000000000000042", 10, 42, 42},
      {"at the limit", "65535", 10, 65535, 65535},
      {"above the limit", "65536", 10, 65535, std::nullopt},
      {"64-bit maximum", "18446744073709551615", 10, UINT64_MAX, UINT64_MAX},
      {"64-bit overflow", "18446744073709551616", 10, UINT64_MAX, std::nullopt},
      {"hexadecimal, both cases", "fF", 16, UINT64_MAX, 255},
      {"hex letter in decimal", "1a", 10, UINT64_MAX, std::nullopt},
      {"empty", "", 10, UINT64_MAX, std::nullopt},
      {"sign", "+1", 10, UINT64_MAX, std::nullopt},
      {"blank", "1 ", 10, UINT64_MAX, std::nullopt},
      {"letter past f", "g", 16, UINT64_MAX, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseDigits(row.text, row.base, row.max), row.expected);
  }
}

}  // namespace
}  // namespace brindleport
