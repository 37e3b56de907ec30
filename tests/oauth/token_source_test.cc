// The token source over an in-memory OS layer and a scripted token endpoint:
// what reaches the endpoint when the cache cannot take its answer, and how
// expiry times at the edges of their range are read.
#include "oauth/token_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "oauth/oauth_exceptions.h"
#include "tests/driver/fake_os.h"

namespace brindleport {
namespace {

constexpr int64_t kNow = 1700000000;

class TokenSourceTest : public ::testing::Test {
 protected:
  TokenSourceTest() {
    settings_.token_url = "https://login.example.test/token";
    settings_.client_id = "client";
    settings_.refresh_token = "rt-configured";
    settings_.cache_path = FakeOs::PathOf(kTokenCacheFileName);
  }

  // Each request is answered with the next access token, a lifetime of
  // `expires_in_` and a rotated refresh token.
  OAuthTokenSource Source() {
    return OAuthTokenSource(
        os_,
        [this](const HttpsUrl&, const FormFields& fields) {
          for (const auto& [name, value] : fields) {
            if (name == "refresh_token") sent_refresh_tokens_.push_back(value);
          }
          const std::string n = std::to_string(sent_refresh_tokens_.size());
          return HttpResponse{200, "OK",
                              R"({"access_token":"at-)" + n + R"(","expires_in":)" + expires_in_ +
                                  R"(,"refresh_token":"rt-rotated-)" + n + R"("})"};
        },
        [] { return kNow; });
  }

  void WriteCache(int64_t expires_at) {
    CachedToken cache{TokenBinding(settings_), "at-cached", expires_at, ""};
    os_.files[settings_.cache_path] = EncodeTokenCache(cache);
  }

  std::optional<CachedToken> Cache() {
    const auto file = os_.files.find(settings_.cache_path);
    if (file == os_.files.end()) return std::nullopt;
    return DecodeTokenCache(file->second);
  }

  FakeOs os_;
  OAuthSettings settings_;
  std::string expires_in_ = "3600";
  std::vector<std::string> sent_refresh_tokens_;
};

TEST_F(TokenSourceTest, ACacheThatCannotBeReplacedEndsTheRunBeforeAnyRequest) {
  os_.uncreatable.insert(settings_.cache_path);
  OAuthTokenSource source = Source();
  EXPECT_THROW(source.AccessToken(settings_), EFCreateError);
  EXPECT_TRUE(sent_refresh_tokens_.empty());
}

TEST_F(TokenSourceTest, ATokenTheCacheDidNotTakeServesTheRunAndItsFailureComesLast) {
  OAuthTokenSource source = Source();
  os_.unwritable.insert(settings_.cache_path);
  EXPECT_EQ(source.AccessToken(settings_), "at-1");
  // The server refused it: the rotated refresh token, kept in memory, asks
  // for the next one; the retired configured one is never sent again.
  EXPECT_EQ(source.ReplacementToken(settings_, "at-1"), "at-2");
  EXPECT_EQ(sent_refresh_tokens_, (std::vector<std::string>{"rt-configured", "rt-rotated-1"}));
  EXPECT_THROW(source.RaiseSaveFailure(), EWriteError);
  EXPECT_NO_THROW(source.RaiseSaveFailure());  // reported once

  // Saved at last: the failure is gone with the unsaved grant.
  os_.unwritable.clear();
  EXPECT_EQ(source.ReplacementToken(settings_, "at-2"), "at-3");
  EXPECT_NO_THROW(source.RaiseSaveFailure());
  ASSERT_TRUE(Cache().has_value());
  EXPECT_EQ(Cache()->refresh_token, "rt-rotated-3");
}

TEST_F(TokenSourceTest, ExpiryTimesAtTheEdgesOfTheirRangeAreClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* name;
    int64_t cached_expires_at;
    bool refreshed;
  } rows[] = {
      {"valid for an hour", kNow + 3600, false},
      {"inside the last minute", kNow + 59, true},
      {"near the smallest value", kMin + 1, true},
      {"the smallest value", kMin, true},
      {"the largest value (a clock set back, a damaged cache)", kMax, true},
      {"beyond the longest lifetime", kNow + OAuthTokenSource::kMaxLifetimeSeconds + 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sent_refresh_tokens_.clear();
    WriteCache(row.cached_expires_at);
    OAuthTokenSource source = Source();
    source.AccessToken(settings_);
    EXPECT_EQ(!sent_refresh_tokens_.empty(), row.refreshed);
  }

  for (const std::string expires_in : {"9223372036854775807", "9223372036854775000"}) {
    SCOPED_TRACE(expires_in);
    os_.files.clear();
    expires_in_ = expires_in;
    OAuthTokenSource source = Source();
    source.AccessToken(settings_);
    ASSERT_TRUE(Cache().has_value());
    EXPECT_EQ(Cache()->expires_at, kNow + OAuthTokenSource::kMaxLifetimeSeconds);
  }
}

}  // namespace
}  // namespace brindleport
