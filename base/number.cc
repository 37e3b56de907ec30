#include "base/number.h"

namespace brindleport {
namespace {

// The value of `c` as a digit, or 16 when it is none.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

}  // namespace

std::optional<uint64_t> ParseDigits(std::string_view digits, int base, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  const auto radix = static_cast<uint64_t>(base);
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t digit = DigitValue(c);
    if (digit >= radix) return std::nullopt;
    if (value > (max - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

}  // namespace brindleport
