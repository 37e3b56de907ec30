// The values of the settings file's "sendmail" section and how they are
// read: each value by a separate lookup that opens the file afresh, in a
// fixed order, a missing value or one that does not convert giving the
// default. Reading fails for a settings file that is there but cannot be
// used (EIdSettingsFileError, from the OS layer) and, when auth is 1, for an
// auth_mechanism this program does not know (EIdAuthMechanismError).
#ifndef BRINDLEPORT_DRIVER_SETTINGS_H_
#define BRINDLEPORT_DRIVER_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "driver/login.h"
#include "oauth/token_source.h"
#include "platform/os.h"

namespace brindleport {

struct SubmissionSettings {
  std::string smtp_server;
  uint16_t smtp_port = 25;
  int32_t auth = 0;
  std::string auth_username;
  std::string auth_password;
  int32_t use_ssltls = 0;
  // 1: STARTTLS, required (ignored when use_ssltls is 1).
  int32_t use_starttls = 0;
  // The EHLO/HELO name; empty: the built-in one.
  std::string helo_name;
  // 0: one command at a time even when the server offers PIPELINING.
  int32_t pipelining = 1;
  // Keys beyond the first six; absent, the program behaves as without them.
  // The login mechanism that auth_mechanism names; nullopt: the automatic
  // choice (see ChooseAuthMechanism), also for an unknown name when auth is
  // not 1. Used only when auth is 1.
  std::optional<AuthMechanism> auth_mechanism;
  // Read only when auth_mechanism names xoauth2.
  OAuthSettings oauth;
};

// An auth_mechanism value this program does not know.
BRINDLEPORT_DECLARE_EXCEPTION(EIdAuthMechanismError, EIdException);

// The mechanism auth_mechanism asks for: "xoauth2", "login" or "plain" in
// any letter case; nullopt (the automatic choice) for the empty text; throws
// EIdAuthMechanismError for anything else.
std::optional<AuthMechanism> ParseAuthMechanism(std::string_view text);

inline constexpr char kSettingsSection[] = "sendmail";
// The lookup delivers at most this many UTF-16 code units of a value.
inline constexpr size_t kMaxSettingLength = 2047;

// The value of `key`, or `default_text` when there is none; cut to
// kMaxSettingLength code units without splitting a character.
std::string ReadSettingText(Os& os, const std::string& path, std::string_view section,
                            std::string_view key, std::string_view default_text);

// The value of `key` as an integer, or `default_value` when there is none or
// it does not convert (see ConvertSettingInteger).
int32_t ReadSettingInteger(Os& os, const std::string& path, std::string_view section,
                           std::string_view key, int32_t default_value);

// The whole text as a 32-bit integer: leading blanks, one optional sign, then
// decimal digits or a hexadecimal number introduced by "$", "x" or "0x" (at
// most eight significant digits, two's complement). Anything else: nullopt.
std::optional<int32_t> ConvertSettingInteger(std::string_view text);

// Reads the values from the settings file at `path`: the six keys every
// settings file has, then the optional use_starttls, helo_name and
// pipelining, then auth_mechanism (an unknown one fails only when auth is 1),
// then, for xoauth2 only, the oauth_* keys (not cut, since a
// provider's refresh token can be longer than the cut). The token cache goes
// into `state_directory` (absolute, ending with a separator), or beside the
// settings file when that is empty.
SubmissionSettings ReadSubmissionSettings(Os& os, const std::string& path,
                                          const std::string& state_directory = "");

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_SETTINGS_H_
