// The settings file's reader and its integer conversion on any file content.
//
// Invariants: a value is one line's text (no line break); a value that converts as a plain decimal number converts
// to that number.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/settings.h"
#include "fuzz/fuzz_check.h"
#include "platform/profile.h"

namespace {

constexpr const char* kKeys[] = {"smtp_server", "smtp_port",     "auth",
                                 "auth_username", "auth_password", "use_ssltls"};

// Decimal digits with an optional sign, short enough for 32 bits.
bool IsPlainDecimal(std::string_view text, int64_t* value) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (c - '0');
  }
  return true;
}

void CheckConversion(std::string_view text) {
  const std::optional<int32_t> converted = brindleport::ConvertSettingInteger(text);
  int64_t expected = 0;
  if (IsPlainDecimal(text, &expected)) {
    if (text[0] == '-') expected = -expected;
    FUZZ_CHECK(converted.has_value() && *converted == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(bytes), size);
  CheckConversion(content);
  for (const char* key : kKeys) {
    const std::optional<std::string> value =
        brindleport::FindProfileValue(content, brindleport::kSettingsSection, key);
    if (!value) continue;
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    CheckConversion(*value);
  }
  return 0;
}
