// The one checked parser of unsigned digits. Callers add what their format
// allows around the digits (signs, prefixes, blanks, a digit count).
#ifndef BRINDLEPORT_BASE_NUMBER_H_
#define BRINDLEPORT_BASE_NUMBER_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindleport {

// The whole of `digits` as a number in `base` (10, or 16 with either letter
// case): nullopt for empty text, any other character, or a value above
// `max`. Leading zeros are allowed and never overflow.
std::optional<uint64_t> ParseDigits(std::string_view digits, int base = 10,
                                    uint64_t max = UINT64_MAX);

}  // namespace brindleport

#endif  // BRINDLEPORT_BASE_NUMBER_H_
