// The token endpoint's answer and the token cache's content, in memory.
#include "oauth/token_answer.h"

#include <gtest/gtest.h>

#include "oauth/flat_json.h"
#include "oauth/oauth_exceptions.h"
#include "oauth/token_source.h"

namespace brindleport {
namespace {

// The fixed reason "Reason" reappears in the expected messages as "HTTP 503 Reason".
HttpResponse Answer(int status, std::string body) { return {status, "Reason", std::move(body)}; }

// expires_in is accepted as a number or as a numeric string. A lowercase "bearer" passes, a
// missing token_type passes, and nested members are skipped.
TEST(TokenAnswerTest, ReadsTheGrant) {
  const struct {
    const char* name;
    std::string body;
    std::optional<int64_t> expires_in;
    std::optional<std::string> refresh_token;
  } rows[] = {
      {"plain", R"({"access_token":"ya29.a0AfH6","token_type":"Bearer","expires_in":3599})", 3599,
       std::nullopt},
      {"rotated, lifetime as a string, nested members ignored",
       R"({"token_type":"bearer","scope":"x","expires_in":"3600","ext":{"a":[1,{"b":2}]},)"
       R"("access_token":"eyJ0.eyJ1.c2ln","refresh_token":"M.C5_BAY.0.U.-Cs1"})",
       3600, "M.C5_BAY.0.U.-Cs1"},
      {"no lifetime", R"({"access_token":"t0ken-value"})", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The empty second argument means there is no text to mask.
    const TokenGrant grant = InterpretTokenAnswer(Answer(200, row.body), {});
    EXPECT_FALSE(grant.access_token.empty());
    EXPECT_EQ(grant.expires_in, row.expires_in);
    EXPECT_EQ(grant.refresh_token, row.refresh_token);
  }
}

TEST(TokenAnswerTest, ErrorsAreClassifiedAndTheirTextCleaned) {
  // Passed as text to mask; it shows up as ******** in the first expected message.
  const std::string secret = "1//0gRefreshSecret";
  // 400 and 401 with an "error" member give EIdOAuthError as "error: description". 429 and 503
  // give EIdOAuthServerError naming the HTTP status even when a JSON error is present. A 302, or
  // any 200 body that is not one JSON object of valid UTF-8 with a usable access token, gives
  // EIdOAuthInvalidResponse. In descriptions ESC, CR, LF, NEL, C1 and bidirectional controls each
  // become one "?", while U+00A0 is kept.
  const struct {
    const char* name;
    HttpResponse response;
    const char* type;
    std::string message;
  } rows[] = {
      {"OAuth error, escapes and the secret in its description",
       Answer(400, R"({"error":"invalid_grant","error_description":"Bad \u001b[2J)" + secret +
                       R"( x"})"),
       "EIdOAuthError", "OAuth トークンの取得が拒否されました。\r\ninvalid_grant: Bad ?[2J******** x"},
      // A forged second report line, C1 controls (NEL, CSI), and text that
      // bidirectional overrides and isolates would show reversed.
      {"OAuth error with line breaks, C1 and bidirectional controls",
       Answer(400, R"({"error":"invalid_grant","error_description":"a\r\nEIdSMTPReplyError: )"
                   R"(b\rc\nd\u0085e\u0080\u009b2J\u00a0f\u202ag\u202bh\u202ci\u202dj\u202ek)"
                   R"(\u2066l\u2067m\u2068n\u2069o"})"),
       "EIdOAuthError",
       "OAuth トークンの取得が拒否されました。\r\ninvalid_grant: a??EIdSMTPReplyError: "
       "b?c?d?e??2J\u00a0f?g?h?i?j?k?l?m?n?o"},
      {"OAuth error without description", Answer(401, R"({"error":"invalid_client"})"),
       "EIdOAuthError", "OAuth トークンの取得が拒否されました。\r\ninvalid_client"},
      {"temporary, with an OAuth error",
       Answer(503, R"({"error":"temporarily_unavailable"})"), "EIdOAuthServerError",
       "OAuth トークン エンドポイントが一時的に利用できません。\r\nHTTP 503 "
       "Reason\r\ntemporarily_unavailable"},
      {"rate limited", Answer(429, "slow down"), "EIdOAuthServerError",
       "OAuth トークン エンドポイントが一時的に利用できません。\r\nHTTP 429 Reason"},
      {"redirect", Answer(302, ""), "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nHTTP 302 Reason"},
      {"HTML", Answer(200, "<html/>"), "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nJSON のオブジェクトとして読めません"},
      {"array", Answer(200, R"([{"access_token":"t"}])"), "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nJSON のオブジェクトとして読めません"},
      {"invalid UTF-8", Answer(200, "{\"access_token\":\"t\xFF\"}"), "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nJSON のオブジェクトとして読めません"},
      {"two objects", Answer(200, R"({"access_token":"t"}{})"), "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nJSON のオブジェクトとして読めません"},
      {"no access token", Answer(200, R"({"expires_in":1})"), "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\naccess_token がありません"},
      {"access token with a line break", Answer(200, R"({"access_token":"a\r\nMAIL"})"),
       "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\naccess_token が不正です"},
      {"another token type", Answer(200, R"({"access_token":"t","token_type":"mac"})"),
       "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\ntoken_type が Bearer ではありません"},
      {"negative lifetime", Answer(200, R"({"access_token":"t","expires_in":-5})"),
       "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nexpires_in が不正です"},
      {"refresh token not a string", Answer(200, R"({"access_token":"t","refresh_token":7})"),
       "EIdOAuthInvalidResponse",
       "OAuth トークン エンドポイントの応答が不正です。\r\nrefresh_token が不正です"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // No expected message masks anything except the secret, so the empty entry and "short" mask
      // nothing here.
      InterpretTokenAnswer(row.response, {secret, "", "short"});
      // Reached only when nothing is thrown; an exception not derived from Exception escapes and
      // fails the test.
      ADD_FAILURE() << "no failure";
    } catch (const Exception& failure) {
      EXPECT_STREQ(failure.ClassName(), row.type);
      EXPECT_EQ(failure.Message(), row.message);
    }
  }
}

TEST(TokenAnswerTest, LongProviderTextIsCutWithAMark) {
  // Ten 'a' plus the three-byte あ is 13 bytes. With a limit of 11 the result is 8 'a' and "...",
  // so the limit counts bytes including the mark.
  const std::string cut = CleanProviderText(std::string(10, 'a') + "\xE3\x81\x82", 11);
  EXPECT_EQ(cut, std::string(8, 'a') + "...");
}

TEST(TokenCacheTest, RoundTripsAndRejectsWhatItDidNotWrite) {
  // The fields are binding, access_token, expires_at and refresh_token, in that order.
  const CachedToken cache{"0123456789abcdef", "at-1", 1797491719, "rt-2"};
  const std::optional<CachedToken> read = DecodeTokenCache(EncodeTokenCache(cache));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->binding, cache.binding);
  EXPECT_EQ(read->access_token, cache.access_token);
  EXPECT_EQ(read->expires_at, cache.expires_at);
  EXPECT_EQ(read->refresh_token, cache.refresh_token);
  // Rejected inputs are empty, an empty object, version 2, version 1 with an empty access_token, a
  // missing closing brace, and non-JSON.
  for (const char* content :
       {"", "{}", "{\"version\":2,\"binding\":\"b\",\"access_token\":\"a\",\"expires_at\":1,"
                  "\"refresh_token\":\"\"}",
        "{\"version\":1,\"binding\":\"b\",\"access_token\":\"\",\"expires_at\":1,"
        "\"refresh_token\":\"\"}",
        "{\"version\":1,\"binding\":\"b\",\"access_token\":\"a\",\"expires_at\":1,"
        "\"refresh_token\":\"\"", "garbage"}) {
    SCOPED_TRACE(content);
    EXPECT_FALSE(DecodeTokenCache(content).has_value());
  }
}

TEST(TokenCacheTest, BindingChangesWithEachSettingThatMakesAToken) {
  // In order: token_url, client_id, client_secret, refresh_token and scope; the sixth field is not
  // among those the loop changes.
  OAuthSettings settings{"https://t/", "client", "secret", "refresh", "scope", "/x"};
  const std::string binding = TokenBinding(settings);
  EXPECT_EQ(binding.size(), 16u);
  // Pointers to members let one loop append "2" to each of the four fields in turn. client_secret
  // and the sixth field are left untouched, so nothing here shows whether they affect the binding.
  for (std::string OAuthSettings::*field : {&OAuthSettings::token_url, &OAuthSettings::client_id,
                                            &OAuthSettings::refresh_token, &OAuthSettings::scope}) {
    OAuthSettings changed = settings;
    changed.*field += "2";
    EXPECT_NE(TokenBinding(changed), binding);
  }
}

}  // namespace
}  // namespace brindleport
