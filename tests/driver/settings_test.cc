/*
 * Checks how settings are read: integer conversion, reading submission settings through FakeOs
 * (which records each profile key read as an event), parsing the auth mechanism, cutting the port
 * to 16 bits, and capping value length. ReadSettingsTest writes the given text as the settings
 * file and then reads it, so each case sees a fresh file.
 */
#include "driver/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "tests/driver/fake_os.h"

namespace brindleport {
namespace {

TEST(SettingsTest, IntegerConversion) {
  // The rows show these rules. A value may have an optional sign and a leading space, then a
  // decimal number or a hex number marked by $, x, X, 0x or 0X, with no tab and nothing trailing.
  // Hex is read as 32 bits, so $FFFFFFFF is -1, -$FFFFFFFF is 1 and $80000000 is INT32_MIN.
  // Leading zeros do not count toward the length, but decimal values outside int32 and hex values
  // beyond eight digits are refused.
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } rows[] = {
      {"", std::nullopt},
      {"587", 587},
      {"+587", 587},
      {"-1", -1},
      {" 587", 587},
      {"000587", 587},
      {"01", 1},
      {"$24B", 587},
      {"x24B", 587},
      {"X24b", 587},
      {"0x24B", 587},
      {"0X24B", 587},
      {"-0x24B", -587},
      {"$1", 1},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$80000000", INT32_MIN},
      {"$000000001", 1},
      {"$100000000", std::nullopt},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"587 ; submission port", std::nullopt},
      {"587 ", std::nullopt},
      {"5.87", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"on", std::nullopt},
      {"   ", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"$G", std::nullopt},
      {"\t587", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    EXPECT_EQ(ConvertSettingInteger(row.text), row.value);
  }
}

class ReadSettingsTest : public ::testing::Test {
 protected:
  SubmissionSettings Read(const std::string& content) {
    os_.files[path_] = content;
    return ReadSubmissionSettings(os_, path_);
  }

  FakeOs os_;
  const std::string path_ = FakeOs::PathOf("Brindleport.ini");
};

TEST_F(ReadSettingsTest, EmptyOrMissingFileGivesDefaults) {
  // An empty file and a missing file give the same defaults: port 25, pipelining on, and
  // everything else off or empty.
  const SubmissionSettings read = Read("");
  os_.files.clear();
  for (const SubmissionSettings& settings : {read, ReadSubmissionSettings(os_, path_)}) {
    EXPECT_EQ(settings.smtp_server, "");
    EXPECT_EQ(settings.smtp_port, 25);
    EXPECT_EQ(settings.auth, 0);
    EXPECT_EQ(settings.auth_username, "");
    EXPECT_EQ(settings.auth_password, "");
    EXPECT_EQ(settings.use_ssltls, 0);
    EXPECT_EQ(settings.use_starttls, 0);
    EXPECT_EQ(settings.helo_name, "");
    EXPECT_EQ(settings.pipelining, 1);
  }
}

TEST_F(ReadSettingsTest, ReadsEachKeyAfreshInOrder) {
  // Section and key names match in any case, spaces around the equals sign and the value are
  // dropped, a quoted value loses its quotes, and $1 and +1 both give 1. Each key is read once in
  // a fixed order, with auth_mechanism last; no OAuth key is read because the mechanism is not
  // xoauth2.
  const SubmissionSettings settings = Read(
      "[SendMail]\r\nSMTP_SERVER = mail.example.com\r\nsmtp_port =  587\r\nauth=$1\r\n"
      "auth_username=user@example.com\r\nauth_password=\"p w\"\r\nuse_ssltls=2\r\n"
      "Use_StartTLS=+1\r\nhelo_name = mail.example.com \r\nPipelining=0\r\n");
  EXPECT_EQ(settings.smtp_server, "mail.example.com");
  EXPECT_EQ(settings.smtp_port, 587);
  EXPECT_EQ(settings.auth, 1);
  EXPECT_EQ(settings.auth_username, "user@example.com");
  EXPECT_EQ(settings.auth_password, "p w");
  EXPECT_EQ(settings.use_ssltls, 2);
  EXPECT_EQ(settings.use_starttls, 1);
  EXPECT_EQ(settings.helo_name, "mail.example.com");
  EXPECT_EQ(settings.pipelining, 0);
  EXPECT_EQ(os_.events, (std::vector<std::string>{
                            "profile smtp_server", "profile smtp_port", "profile auth",
                            "profile auth_username", "profile auth_password", "profile use_ssltls",
                            "profile use_starttls", "profile helo_name",
                            "profile pipelining", "profile auth_mechanism"}));
}

TEST_F(ReadSettingsTest, Xoauth2ReadsTheOAuthKeysWholeAndPutsTheCacheBesideTheFile) {
  const std::string refresh_token(3000, 'r');
  // XOAUTH2 in upper case selects the mechanism, which adds the OAuth keys to the reads, ending
  // with oauth_scope. The 3000-character token is kept whole despite the 2047-unit cap, and the
  // cache file goes beside the settings file.
  const SubmissionSettings settings = Read(
      "[sendmail]\nauth_mechanism = XOAUTH2\noauth_token_url=https://t/token\n"
      "oauth_client_id=id\noauth_client_secret=\noauth_refresh_token=" + refresh_token +
      "\noauth_scope=a b\n");
  EXPECT_EQ(settings.auth_mechanism, AuthMechanism::kXoauth2);
  EXPECT_EQ(settings.oauth.token_url, "https://t/token");
  EXPECT_EQ(settings.oauth.client_id, "id");
  EXPECT_EQ(settings.oauth.client_secret, "");
  EXPECT_EQ(settings.oauth.refresh_token, refresh_token);
  EXPECT_EQ(settings.oauth.scope, "a b");
  EXPECT_EQ(settings.oauth.cache_path, FakeOs::PathOf("Brindleport.token"));
  EXPECT_EQ(os_.events.back(), "profile oauth_scope");
}

TEST_F(ReadSettingsTest, TokenCacheGoesIntoTheStateDirectoryWhenTheBuildNamesOne) {
  os_.files[path_] = "[sendmail]\nauth_mechanism=xoauth2\n";
  // When a state directory is given, the cache file goes there instead of beside the settings
  // file.
  EXPECT_EQ(ReadSubmissionSettings(os_, path_, "/var/lib/bp/").oauth.cache_path,
            "/var/lib/bp/Brindleport.token");
}

TEST_F(ReadSettingsTest, AnUnknownMechanismFailsOnlyWhenTheLoginIsOn) {
  // An unknown name gives no mechanism while auth is off, but throws EIdAuthMechanismError once
  // auth is 1.
  EXPECT_EQ(Read("[sendmail]\nauth_mechanism=cram-md5\n").auth_mechanism, std::nullopt);
  EXPECT_THROW(Read("[sendmail]\nauth=1\nauth_mechanism=cram-md5\n"), EIdAuthMechanismError);
  EXPECT_EQ(Read("[sendmail]\nauth=1\nauth_mechanism=Plain\n").auth_mechanism,
            AuthMechanism::kPlain);
}

TEST(AuthMechanismTest, NamesInAnyCaseAndNothingElse) {
  // An empty name means no mechanism. Any other name must be one of the three known ones, in any
  // case.
  EXPECT_EQ(ParseAuthMechanism(""), std::nullopt);
  EXPECT_EQ(ParseAuthMechanism("XOAuth2"), AuthMechanism::kXoauth2);
  EXPECT_EQ(ParseAuthMechanism("login"), AuthMechanism::kLogin);
  EXPECT_EQ(ParseAuthMechanism("PLAIN"), AuthMechanism::kPlain);
  EXPECT_THROW(ParseAuthMechanism("cram-md5"), EIdAuthMechanismError);
}

TEST_F(ReadSettingsTest, PortKeepsTheLow16Bits) {
  const struct {
    const char* value;
    uint16_t port;
  } rows[] = {{"65561", 25}, {"-1", 65535}, {"abc", 25}, {"0", 0}, {"65535", 65535}, {"$10000", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(Read(std::string("[sendmail]\nsmtp_port=") + row.value).smtp_port, row.port);
  }
}

TEST_F(ReadSettingsTest, ValuesAreCutTo2047CodeUnits) {
  const std::string long_password(3000, 'p');
  // ASCII text is cut at exactly 2047 bytes.
  EXPECT_EQ(Read("[sendmail]\nauth_password=" + long_password).auth_password,
            long_password.substr(0, 2047));
  // Two-byte characters count once; a character outside the BMP counts
  // twice and is never split.
  std::string e_acute;
  // 2047 two-byte characters fill the limit exactly, so the extra x is cut off.
  for (int i = 0; i < 2047; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(Read("[sendmail]\nauth_username=" + e_acute + "x").auth_username, e_acute);
  // 2046 units plus a surrogate pair would make 2048, so the whole four-byte character is dropped.
  const std::string near_end(2046, 'a');
  EXPECT_EQ(Read("[sendmail]\nsmtp_server=" + near_end + "\xF0\x9F\x98\x80").smtp_server, near_end);
}

}  // namespace
}  // namespace brindleport
