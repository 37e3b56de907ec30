// Reads the top-level members of a JSON object: the only shape the token
// endpoint's answer and the token cache use. Nested values are checked for
// syntax and skipped; nesting costs no stack, so hostile input cannot
// exhaust it.
#ifndef BRINDLEPORT_OAUTH_FLAT_JSON_H_
#define BRINDLEPORT_OAUTH_FLAT_JSON_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brindleport {

struct JsonScalar {
  enum class Kind { kString, kInteger, kOther };
  Kind kind = Kind::kOther;
  std::string text;     // kString
  int64_t integer = 0;  // kInteger (unsigned values above INT64_MAX are kOther)
};

// Member name to value; a repeated name keeps its last value. nullopt when
// `text` is not one valid JSON object (UTF-8 checked).
using FlatJsonObject = std::map<std::string, JsonScalar>;
std::optional<FlatJsonObject> ParseFlatJsonObject(std::string_view text);

// `value` as a JSON string literal, quotes included.
std::string JsonQuoted(std::string_view value);

}  // namespace brindleport

#endif  // BRINDLEPORT_OAUTH_FLAT_JSON_H_
