/*
 * Turns settings-file values into typed settings. Each text value comes from its own profile
 * lookup and is cut to kMaxSettingLength UTF-16 code units. Each integer is that cut text passed
 * through ConvertSettingInteger, falling back to the caller's default. ReadSubmissionSettings
 * reads the keys in a fixed order, and it only lets an auth_mechanism error through when auth is
 * 1. The oauth_* values come from ReadWholeSetting, which skips the cut, and they are read only
 * for xoauth2.
 */
#include "driver/settings.h"

#include "base/number.h"
#include "base/text.h"
#include "oauth/token_answer.h"
#include "platform/path.h"

namespace brindleport {
namespace {

// Counts UTF-16 code units; an invalid byte counts as one.
std::string CutToCodeUnits(std::string text, size_t max_units) {
  // A code point at or above 0x10000 takes two units, as a surrogate pair. The cut always falls
  // before a whole character. For example, with max_units 3, "a😀b" keeps "a😀" (1 + 2 units),
  // because adding "b" would make 4.
  size_t units = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    const size_t width = NextCodePoint(text, &next) >= 0x10000 ? 2 : 1;
    if (units + width > max_units) {
      text.resize(pos);
      break;
    }
    units += width;
    pos = next;
  }
  return text;
}

}  // namespace

std::optional<int32_t> ConvertSettingInteger(std::string_view text) {
  // Only ' ' counts as a leading blank. Empty or all-blank text gives nullopt, so a missing key
  // falls back to the default in ReadSettingInteger.
  size_t pos = text.find_first_not_of(' ');
  if (pos == std::string_view::npos) return std::nullopt;
  text.remove_prefix(pos);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Hexadecimal: at most eight significant digits, as 32 bits hold.
  std::optional<uint64_t> magnitude;
  // "$1F", "x1F" and "X1F" take this branch. "0x1F" begins with '0' and takes the next one.
  if (!text.empty() && (text.front() == '$' || text.front() == 'x' || text.front() == 'X')) {
    magnitude = ParseDigits(text.substr(1), 16, 0xFFFFFFFFu);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    magnitude = ParseDigits(text.substr(2), 16, 0xFFFFFFFFu);
  } else {
    // The decimal bound depends on the sign. With a minus sign it is 0x80000000, so "-2147483648"
    // converts. Without one it is 0x7FFFFFFF, so "2147483648" gives nullopt.
    magnitude = ParseDigits(text, 10, negative ? 0x80000000u : 0x7FFFFFFFu);
  }
  if (!magnitude) return std::nullopt;
  // Two's complement in 32 bits: "$FFFFFFFF" is -1 and "-$FFFFFFFF" is 1.
  const auto value = static_cast<uint32_t>(*magnitude);
  // Negating in unsigned arithmetic avoids signed overflow. For "-2147483648", value is
  // 0x80000000, and 0u - 0x80000000 is 0x80000000, which is INT32_MIN.
  const uint32_t bits = negative ? 0u - value : value;
  return static_cast<int32_t>(bits);
}

std::string ReadSettingText(Os& os, const std::string& path, std::string_view section,
                            std::string_view key, std::string_view default_text) {
  std::optional<std::string> value = os.ReadProfileString(path, section, key);
  // A missing key's default text is cut the same way as a value that is present.
  return CutToCodeUnits(value ? std::move(*value) : std::string(default_text), kMaxSettingLength);
}

int32_t ReadSettingInteger(Os& os, const std::string& path, std::string_view section,
                           std::string_view key, int32_t default_value) {
  // The empty default text never converts, so a missing key yields default_value.
  return ConvertSettingInteger(ReadSettingText(os, path, section, key, "")).value_or(default_value);
}

std::optional<AuthMechanism> ParseAuthMechanism(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (EqualsIgnoringAsciiCase(text, "xoauth2")) return AuthMechanism::kXoauth2;
  if (EqualsIgnoringAsciiCase(text, "login")) return AuthMechanism::kLogin;
  if (EqualsIgnoringAsciiCase(text, "plain")) return AuthMechanism::kPlain;
  // The offending value is echoed through CleanProviderText, limited to 64.
  throw EIdAuthMechanismError("auth_mechanism の値 \"" + CleanProviderText(text, 64) +
                              "\" は使えません。xoauth2、login、plain のいずれかを指定してください。");
}

namespace {

// The whole value, trimmed by the lookup; empty when there is none.
std::string ReadWholeSetting(Os& os, const std::string& path, std::string_view key) {
  // Unlike ReadSettingText, this always uses kSettingsSection, and a long value (such as a refresh
  // token) is kept whole.
  return os.ReadProfileString(path, kSettingsSection, key).value_or("");
}

OAuthSettings ReadOAuthSettings(Os& os, const std::string& path,
                                const std::string& state_directory) {
  OAuthSettings oauth;
  oauth.token_url = ReadWholeSetting(os, path, "oauth_token_url");
  oauth.client_id = ReadWholeSetting(os, path, "oauth_client_id");
  oauth.client_secret = ReadWholeSetting(os, path, "oauth_client_secret");
  oauth.refresh_token = ReadWholeSetting(os, path, "oauth_refresh_token");
  oauth.scope = ReadWholeSetting(os, path, "oauth_scope");
  // state_directory must already end with a separator, because the file name is appended directly.
  oauth.cache_path =
      (state_directory.empty() ? DirectoryOf(path) : state_directory) + kTokenCacheFileName;
  return oauth;
}

}  // namespace

SubmissionSettings ReadSubmissionSettings(Os& os, const std::string& path,
                                          const std::string& state_directory) {
  SubmissionSettings settings;
  settings.smtp_server = ReadSettingText(os, path, kSettingsSection, "smtp_server", "");
  // Only the low 16 bits make the port: 65536 + 25 is 25 and -1 is 65535.
  settings.smtp_port = static_cast<uint16_t>(
      static_cast<uint32_t>(ReadSettingInteger(os, path, kSettingsSection, "smtp_port", 25)));
  settings.auth = ReadSettingInteger(os, path, kSettingsSection, "auth", 0);
  settings.auth_username = ReadSettingText(os, path, kSettingsSection, "auth_username", "");
  settings.auth_password = ReadSettingText(os, path, kSettingsSection, "auth_password", "");
  settings.use_ssltls = ReadSettingInteger(os, path, kSettingsSection, "use_ssltls", 0);
  settings.use_starttls = ReadSettingInteger(os, path, kSettingsSection, "use_starttls", 0);
  settings.helo_name = ReadSettingText(os, path, kSettingsSection, "helo_name", "");
  settings.pipelining = ReadSettingInteger(os, path, kSettingsSection, "pipelining", 1);
  // When the error is swallowed, auth_mechanism stays nullopt, which means the automatic choice.
  try {
    settings.auth_mechanism = ParseAuthMechanism(
        ReadSettingText(os, path, kSettingsSection, "auth_mechanism", ""));
  } catch (const EIdAuthMechanismError&) {
    // Without a login the value is never used, so it fails nothing.
    if (settings.auth == 1) throw;
  }
  // For any other mechanism, oauth stays default-constructed and no oauth_* lookup is made.
  if (settings.auth_mechanism == AuthMechanism::kXoauth2) {
    settings.oauth = ReadOAuthSettings(os, path, state_directory);
  }
  return settings;
}

}  // namespace brindleport
