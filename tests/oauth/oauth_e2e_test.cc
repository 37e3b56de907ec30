// The built executable logging in with XOAUTH2 against a loopback OAuth
// provider (HTTPS token endpoint and SMTP server, tests/oauth/oauth_servers.py):
// the token cache, rotation, many runs at once, every failure's report and
// exit status, and no token or secret in any output.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "oauth/token_source.h"
#include "platform/os.h"
#include "tests/oauth/oauth_servers.h"
#include "tests/support/program_runner.h"
#include "tests/transport/tls/test_pki.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;
using testing::OAuthServers;
using testing::TestPki;

constexpr char kMessage[] = "From: web@example.com\nTo: r@example.com\nSubject: hi\n\nHello\n";
// Written into the settings and searched for by TearDown in every output, so it must not occur in
// anything by chance.
constexpr char kClientSecret[] = "cs-5ecret-d41d8cd98f";

// Whether `path` is a file that only its owner (and, on Windows, the system)
// may open: mode 0600, or a DACL that grants no one else.
void ExpectPrivateFile(const std::string& path) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // dacl points into descriptor, which LocalFree releases at the end. A null DACL would grant
  // everyone access, so the assertion below rejects it.
  ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The DACL in force, inherited entries included.
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The first call only reports the buffer size the second one needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  // Sid points into the user buffer, so self is valid only while user lives.
  const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // The LocalSystem SID, the one account besides the owner that may appear.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &system));
  // Only access-allowed entries grant anything, so entries of any other type are skipped. Each
  // allowed entry must name the current user or SYSTEM.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID is stored inline in the ACE, starting at SidStart, so its address is the SID itself.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    EXPECT_TRUE(EqualSid(sid, self) || EqualSid(sid, system)) << "ACE " << i;
  }
  FreeSid(system);
  LocalFree(descriptor);
#else
  struct stat info {};
  // lstat does not follow a link, so the mode checked is that of the path itself. Masking with
  // 0777 keeps the permission bits, and 0600 means read and write for the owner only.
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

// Each test starts with fresh servers that use kClientSecret. Every run a test makes goes into
// results_, which TearDown scans.
class OAuthE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServers(kClientSecret); }

  void TearDown() override {
    // No token and no secret in anything any run printed or logged.
    std::vector<std::string> secrets = {options_.refresh_token, kClientSecret};
    const std::string state = servers_->State();
    // Tokens the servers issued appear in State() as quoted strings starting with "at-" or "rt-".
    // Group 1 is the token without its quotes.
    const std::regex token("\"((at|rt)-[^\"]+)\"");
    for (auto it = std::sregex_iterator(state.begin(), state.end(), token);
         it != std::sregex_iterator(); ++it) {
      secrets.push_back((*it)[1]);
    }
    for (const ProgramResult& result : results_) {
      for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(result.out.find(secret), std::string::npos);
        EXPECT_EQ(result.err.find(secret), std::string::npos);
        // A run with no log counts as an empty log.
        EXPECT_EQ(result.log.value_or("").find(secret), std::string::npos);
      }
    }
  }

  // The old servers are destroyed before the new ones are built. options_ carries the client
  // secret into them, and Settings reads it back from there.
  void StartServers(const std::string& client_secret) {
    servers_.reset();
    options_.client_secret = client_secret;
    servers_ = std::make_unique<OAuthServers>(pki_, options_);
  }

  std::string Settings(const std::string& extra = "") const {
    std::string settings = "[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                           std::to_string(servers_->SmtpPort()) +
                           "\nauth=1\nauth_mechanism=xoauth2\nauth_username=" + options_.mailbox +
                           "\noauth_token_url=" + servers_->TokenUrl() +
                           "\noauth_client_id=" + options_.client_id +
                           "\noauth_refresh_token=" + options_.refresh_token + "\n";
    // An empty secret writes no oauth_client_secret line, which makes the program a public client
    // that sends no client_secret.
    if (!options_.client_secret.empty()) {
      settings += "oauth_client_secret=" + options_.client_secret + "\n";
    }
    return settings + extra;
  }

  // Trust defaults to the test CA; passing another certificate file makes the endpoint untrusted.
  // Every result is kept for TearDown.
  ProgramResult Run(const ProgramRunner& runner, const std::string& trust = "") {
    ProgramRunOptions options;
    options.stdin_bytes = kMessage;
    options.environment = {"SSL_CERT_FILE=" + (trust.empty() ? pki_.CaCertFile() : trust)};
    ProgramResult result = runner.Run(options);
    results_.push_back(result);
    return result;
  }

  static void ExpectSuccess(const ProgramResult& result) {
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  // The cache as the program would find it for these settings.
  std::optional<CachedToken> Cache(const ProgramRunner& runner) const {
    // ReadFile yields nothing when the file is absent, and DecodeTokenCache can also yield
    // nothing, so either case gives nullopt.
    const std::optional<std::string> content = runner.ReadFile(kTokenCacheFileName);
    return content ? DecodeTokenCache(*content) : std::nullopt;
  }

  // These are the same values Settings writes, so TokenBinding of them matches what the program
  // computes. A test can then plant a cache that the program takes as its own.
  OAuthSettings ProgramOAuthSettings() const {
    OAuthSettings settings;
    settings.token_url = servers_->TokenUrl();
    settings.client_id = options_.client_id;
    settings.client_secret = options_.client_secret;
    settings.refresh_token = options_.refresh_token;
    return settings;
  }

  TestPki pki_;
  OAuthServers::Options options_;
  std::unique_ptr<OAuthServers> servers_;
  std::vector<ProgramResult> results_;
};

TEST_F(OAuthE2eTest, FirstRunRefreshesAndCachesTheNextUsesTheCacheWithoutHttps) {
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  ExpectSuccess(Run(runner));
  // The body's order is grant_type, refresh_token, client_id, client_secret.
  ASSERT_EQ(servers_->RequestBodies(),
            std::vector<std::string>{"grant_type=refresh_token&refresh_token=" +
                                     options_.refresh_token + "&client_id=" + options_.client_id +
                                     "&client_secret=" + kClientSecret});
  EXPECT_NE(servers_->RequestLog().find("\"Content-Type\": \"application/x-www-form-urlencoded\""),
            std::string::npos);
  const std::optional<CachedToken> cache = Cache(runner);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->refresh_token, "");  // not rotated: the configured one stays current
  // symlink_status does not follow a link, so a link at the cache path would fail this check.
  EXPECT_EQ(fs::symlink_status(runner.PathOf(kTokenCacheFileName)).type(),
            fs::file_type::regular);
  ExpectPrivateFile(runner.PathOf(kTokenCacheFileName));
  ExpectSuccess(Run(runner));
  // The second run found the cached token valid and made no new token request.
  EXPECT_EQ(servers_->RequestBodies().size(), 1u);
  ASSERT_EQ(servers_->MessageCount(), 2);
  // Message 2, sent with the cached token, still logs in as the configured mailbox.
  EXPECT_EQ(servers_->Envelope(2), "login: " + options_.mailbox + "\n");
}

TEST_F(OAuthE2eTest, PublicClientAndScopeShapeTheRequest) {
  StartServers("");
  // The endpoint answers chunked and gives expires_in as a string, and the program must accept
  // both.
  servers_->Control(R"({"chunked": true, "expires_as_string": true})");
  ProgramRunner runner;
  runner.WriteSettings(Settings("oauth_scope=https://outlook.office.com/SMTP.Send offline_access\n"));
  ExpectSuccess(Run(runner));
  // Without a secret there is no client_secret pair, and the scope is form encoded after
  // client_id.
  EXPECT_EQ(servers_->RequestBodies(),
            std::vector<std::string>{
                "grant_type=refresh_token&refresh_token=" + options_.refresh_token +
                "&client_id=" + options_.client_id +
                "&scope=https%3A%2F%2Foutlook.office.com%2FSMTP.Send+offline_access"});
}

TEST_F(OAuthE2eTest, ATokenAboutToExpireIsRefreshed) {
  // 30 s is inside the minute before expiry: never reused.
  servers_->Control(R"({"expires_in": 30})");
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  ExpectSuccess(Run(runner));
  ExpectSuccess(Run(runner));
  // Each run made its own request, so the 30 s token was never reused.
  EXPECT_EQ(servers_->RequestBodies().size(), 2u);
  EXPECT_EQ(servers_->MessageCount(), 2);
}

TEST_F(OAuthE2eTest, ARotatedRefreshTokenIsKeptAndUsed) {
  // The endpoint revokes each refresh token as it issues the next.
  servers_->Control(R"({"expires_in": 30, "rotate": true})");
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  for (int run = 0; run < 3; ++run) ExpectSuccess(Run(runner));
  const std::vector<std::string> bodies = servers_->RequestBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The first request uses the configured token, and each later one uses the token issued by the
  // answer before it.
  EXPECT_NE(bodies[1].find("refresh_token=rt-1-"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find("refresh_token=rt-2-"), std::string::npos) << bodies[2];
  const std::optional<CachedToken> cache = Cache(runner);
  ASSERT_TRUE(cache.has_value());
  // The cached refresh token is one the provider still holds, so it is the newest one.
  EXPECT_NE(servers_->State().find("\"" + cache->refresh_token + "\""), std::string::npos);
}

TEST_F(OAuthE2eTest, TwentyRunsAtOnceWithAnExpiredTokenAllDeliverAndOneRefreshes) {
  // The 0.3 s delay keeps the one token request open while the other runs start and wait on it.
  servers_->Control(R"({"rotate": true, "delay": 0.3})");
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  CachedToken expired;
  expired.binding = TokenBinding(ProgramOAuthSettings());
  expired.access_token = "at-expired-0000000000";
  // expires_at is 1000 seconds after the epoch, long past, so every run sees an expired token.
  expired.expires_at = 1000;
  runner.WriteFile(kTokenCacheFileName, EncodeTokenCache(expired));

  std::vector<std::future<ProgramResult>> runs;
  for (int i = 0; i < 20; ++i) {
    // launch::async puts each run on its own thread so the runs overlap. runner is captured by
    // reference and outlives them, because every future is waited on below.
    runs.push_back(std::async(std::launch::async, [this, &runner] {
      ProgramRunOptions options;
      options.stdin_bytes = kMessage;
      options.environment = {"SSL_CERT_FILE=" + pki_.CaCertFile()};
      options.time_limit = std::chrono::milliseconds(60000);
      return runner.Run(options);
    }));
  }
  for (auto& run : runs) {
    const ProgramResult result = run.get();
    results_.push_back(result);
    ExpectSuccess(result);
  }
  EXPECT_EQ(servers_->MessageCount(), 20);
  // One request in twenty runs means the runs waited on one another and took the refreshed token
  // from the cache. With rotation, the same refresh token sent twice would fail.
  EXPECT_EQ(servers_->RequestBodies().size(), 1u);
  const std::optional<CachedToken> cache = Cache(runner);
  ASSERT_TRUE(cache.has_value());
  EXPECT_NE(servers_->State().find("\"" + cache->refresh_token + "\""), std::string::npos);
  // A 21st run uses the cache and makes no request.
  ExpectSuccess(Run(runner));
  EXPECT_EQ(servers_->RequestBodies().size(), 1u);
}

TEST_F(OAuthE2eTest, ARefusedTokenIsRefreshedOnceAndRetriedOnTheSameConnection) {
  for (const char* refusal : {"challenge", "direct"}) {
    SCOPED_TRACE(refusal);
    // Fresh servers for each refusal style reset the request and message counts checked below.
    StartServers(kClientSecret);
    servers_->Control(std::string(R"({"smtp_refusal": ")") + refusal + "\"}");
    ProgramRunner runner;
    runner.WriteSettings(Settings());
    // A token the cache holds as valid that the server no longer takes.
    CachedToken revoked;
    revoked.binding = TokenBinding(ProgramOAuthSettings());
    revoked.access_token = "at-revoked-1111111111";
    // Valid for an hour: a cache claiming more than a year is not used.
    revoked.expires_at = std::time(nullptr) + 3600;
    runner.WriteFile(kTokenCacheFileName, EncodeTokenCache(revoked));
    ExpectSuccess(Run(runner));
    // One refresh and one message: the refused token was replaced once and the login retried.
    EXPECT_EQ(servers_->RequestBodies().size(), 1u);
    EXPECT_EQ(servers_->MessageCount(), 1);
    ASSERT_TRUE(Cache(runner).has_value());
    // The cache now holds the new token, not the refused one.
    EXPECT_NE(Cache(runner)->access_token, revoked.access_token);
  }
}

// -v: the login shows only its mechanism, the token request not at all;
// standard output and the log are as without it.
TEST_F(OAuthE2eTest, VerboseHidesTheTokenAndShowsNoTokenRequest) {
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  CachedToken revoked;
  revoked.binding = TokenBinding(ProgramOAuthSettings());
  revoked.access_token = "at-revoked-2222222222";
  revoked.expires_at = std::time(nullptr) + 3600;
  // The planted token is valid in the cache, so the run tries it first and the trace shows both
  // logins.
  runner.WriteFile(kTokenCacheFileName, EncodeTokenCache(revoked));
  ProgramRunOptions options;
  options.stdin_bytes = kMessage;
  options.arguments = {"-v"};
  options.environment = {"SSL_CERT_FILE=" + pki_.CaCertFile()};
  const ProgramResult result = runner.Run(options);
  results_.push_back(result);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out, "");
  // A successful run leaves no log, with -v as without it.
  EXPECT_FALSE(result.log.has_value());
  ASSERT_EQ(servers_->MessageCount(), 1);
  ASSERT_EQ(servers_->RequestBodies().size(), 1u);

  // The cached token is refused (the empty line answers the challenge), a
  // new one is fetched between the two logins.
  std::vector<std::string> sent;
  std::istringstream lines(result.err);
  // A second QUIT goes out when the server has not closed after its 221.
  for (std::string line; std::getline(lines, line);) {
    // CR is stripped so traces with CRLF and with LF line ends compare alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_TRUE(line.rfind("-> ", 0) == 0 || line.rfind("<- ", 0) == 0 ||
                line.rfind("-- ", 0) == 0)
        << line;
    if (line.rfind("-> ", 0) == 0) sent.push_back(line);
  }
  // Only one trailing duplicate QUIT is dropped, so a third QUIT would still fail the comparison.
  if (sent.size() > 1 && sent.back() == "-> QUIT" && sent[sent.size() - 2] == "-> QUIT") {
    sent.pop_back();
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "-> EHLO SmtpClient", "-> AUTH XOAUTH2 (hidden)", "-> (hidden)",
                      "-> AUTH XOAUTH2 (hidden)", "-> MAIL FROM: <web@example.com>",
                      "-> RCPT TO: <r@example.com>", "-> DATA", "-> RSET", "-> QUIT"}))
      << result.err;
  EXPECT_NE(result.err.find("\n<- 535 5.7.8 "), std::string::npos) << result.err;
  // Neither the refused token nor any part of the token request appears in the trace.
  for (const char* hidden : {"at-revoked", "grant_type", "refresh_token", "POST", "HTTP"}) {
    EXPECT_EQ(result.err.find(hidden), std::string::npos) << hidden << " in:\n" << result.err;
  }
}

TEST_F(OAuthE2eTest, ATokenRefusedTwiceEndsWithTheServersReply) {
  for (const char* refusal : {"challenge", "direct"}) {
    SCOPED_TRACE(refusal);
    StartServers(kClientSecret);
    servers_->Control(std::string(R"({"smtp_refusal": ")") + refusal + "\"}");
    ProgramRunner runner;
    // The server takes tokens only for its own mailbox.
    runner.WriteSettings(std::regex_replace(Settings(), std::regex("auth_username=.*"),
                                            "auth_username=other@example.com"));
    const ProgramResult result = Run(runner);
    EXPECT_EQ(result.exit_status, 77);
    const std::string reply = std::string(refusal) == "direct"
                                  ? "Authentication unsuccessful"
                                  : "Username and Password not accepted";
    EXPECT_EQ(result.out, "EIdSMTPReplyError: " + reply + "\r\n\r\n");
    // Two requests: the first token, then one refresh after the first refusal. The second refusal
    // ends the run with the server's reply text.
    EXPECT_EQ(servers_->RequestBodies().size(), 2u);
    EXPECT_EQ(servers_->MessageCount(), 0);
  }
}

TEST_F(OAuthE2eTest, EachFailureHasItsReportAndExitStatus) {
  const std::string endpoint = "localhost:" + std::to_string(servers_->HttpsPort());
  struct Case {
    const char* name;
    std::string control;
    // Cases here pass no extra settings.
    std::string extra_settings;  // later keys do not override; see Settings
    int exit_status;
    std::string report_start;
  };
  const Case cases[] = {
      {"invalid_grant, described with escapes, a line break and the refresh token",
       R"({"mode": "oauth_error", "error": "invalid_grant", "error_description": "AADSTS70000: \u001b[31mgrant )" +
           options_.refresh_token + R"( expired\r\nTrace ID: 42"})",
       "", 77,
       "EIdOAuthError: OAuth トークンの取得が拒否されました。\r\ninvalid_grant: AADSTS70000: "
       "?[31mgrant ******** expired??Trace ID: 42\r\n"},
      {"invalid_client", R"({"mode": "oauth_error", "status": 401, "error": "invalid_client"})", "",
       77, "EIdOAuthError: OAuth トークンの取得が拒否されました。\r\ninvalid_client\r\n"},
      {"not JSON", R"({"mode": "raw", "raw_body": "<html>hello</html>"})", "", 76,
       "EIdOAuthInvalidResponse: OAuth トークン エンドポイントの応答が不正です。\r\n"},
      {"no access token", R"({"mode": "raw", "raw_body": "{\"token_type\": \"Bearer\"}"})", "", 76,
       "EIdOAuthInvalidResponse: OAuth トークン エンドポイントの応答が不正です。\r\naccess_token"},
      {"service unavailable", R"({"mode": "raw", "raw_status": 503, "raw_body": "busy"})", "", 69,
       "EIdOAuthServerError: OAuth トークン エンドポイントが一時的に利用できません。\r\nHTTP 503 "},
      {"closed without an answer", R"({"mode": "close"})", "", 69,
       "EIdOAuthConnectError: OAuth トークン エンドポイント " + endpoint +
           " との通信に失敗しました。\r\nEIdConnClosedGracefully: "},
  };
  // servers_ is shared by all cases, and Control switches the endpoint's behaviour before each
  // run. The message count after the loop covers all six runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers_->Control(c.control);
    ProgramRunner runner;
    runner.WriteSettings(Settings(c.extra_settings));
    const ProgramResult result = Run(runner);
    EXPECT_EQ(result.exit_status, c.exit_status);
    const std::string report_start = Ansi(c.report_start);
    // Only the start of the report is compared; what follows may vary.
    EXPECT_EQ(result.out.substr(0, report_start.size()), report_start) << result.out;
    EXPECT_EQ(result.log.value_or(""), result.out);
    // No failure leaves a cache file behind.
    EXPECT_FALSE(runner.ReadFile(kTokenCacheFileName).has_value());
  }
  EXPECT_EQ(servers_->MessageCount(), 0);
}

TEST_F(OAuthE2eTest, AnUnreachableOrUntrustedEndpointEndsBeforeSmtp) {
  ProgramRunner runner;
  // A port nothing listens on: the SMTP server's own, closed with it.
  uint16_t closed_port;
  {
    // This second server set lives only within this scope, so nothing listens on its HTTPS port
    // when the run connects.
    OAuthServers other(pki_, options_);
    closed_port = other.HttpsPort();
  }
  runner.WriteSettings(std::regex_replace(Settings(), std::regex("oauth_token_url=.*"),
                                          "oauth_token_url=https://127.0.0.1:" +
                                              std::to_string(closed_port) + "/token"));
  ProgramResult result = Run(runner);
  EXPECT_EQ(result.exit_status, 69);
  EXPECT_EQ(result.out, Ansi("EIdOAuthConnectError: OAuth トークン エンドポイント 127.0.0.1:" +
                                 std::to_string(closed_port) +
                                 " との通信に失敗しました。\r\nEIdSocketError: Socket エラー # "
                                 "10061\r\n接続が拒否されました。\r\n"));

  runner.WriteSettings(Settings());
  // The trust file is the self-signed certificate instead of the CA, so the endpoint's certificate
  // fails verification.
  result = Run(runner, pki_.SelfSigned().cert_file);
  EXPECT_EQ(result.exit_status, 76);
  EXPECT_NE(result.out.find("\r\nEIdOSSLUnderlyingCryptoError: "), std::string::npos) << result.out;
  // The counts cover both runs: neither reached the token request nor SMTP.
  EXPECT_EQ(servers_->RequestBodies().size(), 0u);
  EXPECT_EQ(servers_->MessageCount(), 0);
}

TEST_F(OAuthE2eTest, UnusableSettingsAreAConfigurationFailure) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string report;
  };
  const Case cases[] = {
      {"plain http", "oauth_token_url=https://", "oauth_token_url=http://",
       "EIdOAuthSettingsError: oauth_token_url は https:// で始まる URL でなければなりません。"},
      {"no refresh token", "oauth_refresh_token=.*", "oauth_refresh_token=",
       "EIdOAuthSettingsError: auth_mechanism=xoauth2 には oauth_refresh_token の設定が必要です。"},
      {"unknown mechanism", "auth_mechanism=xoauth2", "auth_mechanism=xoauth",
       "EIdAuthMechanismError: auth_mechanism の値 \"xoauth\" は使えません。xoauth2、login、plain "
       "のいずれかを指定してください。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRunner runner;
    runner.WriteSettings(std::regex_replace(Settings(), std::regex(c.from), c.to));
    const ProgramResult result = Run(runner);
    EXPECT_EQ(result.exit_status, 78);
    EXPECT_EQ(result.out, Ansi(c.report + "\r\n"));
  }
  // No case got as far as a token request.
  EXPECT_EQ(servers_->RequestBodies().size(), 0u);
}

// The report of a cache that cannot be written, with its file's name.
void ExpectCacheReport(const ProgramResult& result) {
  // rfind(…, 0) == 0 tests that out starts with this text.
  EXPECT_EQ(result.out.rfind(Ansi("EFCreateError: ファイル \""), 0), 0u) << result.out;
  EXPECT_NE(result.out.find(Ansi("Brindleport.token\" を作成できません。")), std::string::npos)
      << result.out;
  EXPECT_EQ(result.log.value_or(""), result.out);
}

TEST_F(OAuthE2eTest, ACacheThatCannotBeReplacedEndsTheRunBeforeAnyRequest) {
  // The provider retires each refresh token it answers: a request whose
  // answer could not be kept would shut out every later run.
  servers_->Control(R"({"rotate": true})");
  struct Row {
    const char* name;
    // Makes the cache unreplaceable; what it returns undoes that.
    std::function<std::function<void()>(const std::string& cache)> block;
  };
  std::vector<Row> rows = {
      {"a directory in its place",
       [](const std::string& cache) {
         // A directory at the cache path cannot be replaced by the new cache file. The runner's
         // directory goes away with it, so there is nothing to undo.
         fs::create_directory(cache);
         return [] {};
       }},
  };
#ifdef _WIN32
  // Share mode 0 keeps any other open of the file failing until CloseHandle.
  rows.push_back({"held open by another process without sharing", [](const std::string& cache) {
                    const HANDLE held =
                        CreateFileW(fs::path(cache).c_str(), GENERIC_READ, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                    EXPECT_NE(held, INVALID_HANDLE_VALUE);
                    return std::function<void()>([held] { CloseHandle(held); });
                  }});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramRunner runner;
    runner.WriteSettings(Settings());
    const std::function<void()> release = row.block(runner.PathOf(kTokenCacheFileName));
    const ProgramResult result = Run(runner);
    // Release comes before the checks, so a failed expectation never leaves the handle open for
    // the next row.
    release();
    EXPECT_EQ(result.exit_status, 73);
    ExpectCacheReport(result);
    // The run ended before the token request, so the provider's rotation never retired the
    // configured token.
    EXPECT_EQ(servers_->RequestBodies().size(), 0u);
    EXPECT_EQ(servers_->MessageCount(), 0);
  }
}

TEST_F(OAuthE2eTest, ACacheLostWhileTheProviderAnswersStillDeliversAndIsReported) {
  // The 2 s delay leaves time to block the cache while the request is open.
  servers_->Control(R"({"rotate": true, "delay": 2})");
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  std::future<ProgramResult> run = std::async(std::launch::async, [this, &runner] {
    ProgramRunOptions options;
    options.stdin_bytes = kMessage;
    options.environment = {"SSL_CERT_FILE=" + pki_.CaCertFile()};
    options.time_limit = std::chrono::milliseconds(60000);
    return runner.Run(options);
  });
  // Once the request is out, the new cache file can no longer take the
  // place of the old.
  for (int wait = 0; wait < 600 && servers_->RequestBodies().empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(servers_->RequestBodies().size(), 1u);
  fs::create_directory(runner.PathOf(kTokenCacheFileName));
  const ProgramResult result = run.get();
  results_.push_back(result);
  // The message went with the new token; the caller must not send it again.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(servers_->MessageCount(), 1);
  ExpectCacheReport(result);
}

TEST_F(OAuthE2eTest, ALockFileHeldByAnotherProcessIsWaitedFor) {
  struct Row {
    const char* name;
    // Holds the lock file; what it returns lets go.
    std::function<std::function<void()>(const std::string& lock)> hold;
  };
  std::vector<Row> rows = {
      {"locked", [](const std::string& lock) {
         // shared_ptr because std::function needs a copyable callable. Resetting it lets go of the
         // lock.
         std::shared_ptr<ExclusiveLock> held(NewSystemOs()->LockExclusively(lock, 0));
         EXPECT_NE(held, nullptr);
         return std::function<void()>([held]() mutable { held.reset(); });
       }},
  };
#ifdef _WIN32
  rows.push_back({"open without sharing", [](const std::string& lock) {
                    const HANDLE held =
                        CreateFileW(fs::path(lock).c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
                    EXPECT_NE(held, INVALID_HANDLE_VALUE);
                    return std::function<void()>([held] { CloseHandle(held); });
                  }});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh servers for each row, so each row expects exactly one request.
    StartServers(kClientSecret);
    ProgramRunner runner;
    runner.WriteSettings(Settings());
    std::function<void()> release =
        row.hold(runner.PathOf(std::string(kTokenCacheFileName) + ".lock"));
    std::future<ProgramResult> run = std::async(std::launch::async, [this, &runner] {
      ProgramRunOptions options;
      options.stdin_bytes = kMessage;
      options.environment = {"SSL_CERT_FILE=" + pki_.CaCertFile()};
      options.time_limit = std::chrono::milliseconds(60000);
      return runner.Run(options);
    });
    // After 1.5 s the run must still be waiting on the held lock.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    release();
    const ProgramResult result = run.get();
    results_.push_back(result);
    ExpectSuccess(result);
    EXPECT_EQ(servers_->RequestBodies().size(), 1u);
  }
}

TEST_F(OAuthE2eTest, TheCacheIsNeverWrittenThroughALink) {
  ProgramRunner runner;
  runner.WriteSettings(Settings());
  // The link's target. After the run it must still hold exactly this text.
  runner.WriteFile("victim", "precious\n");
#ifdef _WIN32
  const std::wstring link = fs::path(runner.PathOf(kTokenCacheFileName)).wstring();
  // A link counts as made only when the call succeeds and the path is then a reparse point.
  const bool made = CreateSymbolicLinkW(link.c_str(), fs::path(runner.PathOf("victim")).c_str(),
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                    GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES &&
                    (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!made) {
    GTEST_SKIP() << "no symbolic link can be made here: Windows allows it only to privileged "
                    "accounts or in developer mode, and Wine does not make them";
  }
#else
  ASSERT_EQ(symlink(runner.PathOf("victim").c_str(), runner.PathOf(kTokenCacheFileName).c_str()),
            0);
#endif
  ExpectSuccess(Run(runner));
  // The victim is unchanged, and the path is now a regular file: the link was replaced, not
  // written through.
  EXPECT_EQ(runner.ReadFile("victim"), "precious\n");
  EXPECT_EQ(fs::symlink_status(runner.PathOf(kTokenCacheFileName)).type(),
            fs::file_type::regular);
}

}  // namespace
}  // namespace brindleport
