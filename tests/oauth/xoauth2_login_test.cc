// The XOAUTH2 login of the mail transaction, line by line against a scripted
// server, with tokens from a fake source: the exact AUTH line, the 334
// challenge answered by an empty line, one fresh token and one more try on
// the same connection, and what ends the login at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "driver/transaction.h"
#include "oauth/oauth_exceptions.h"
#include "platform/os.h"
#include "tests/support/scripted_smtp_server.h"

namespace brindleport {
namespace {

// A scripted AccessTokenSource: each call appends a label to `calls` so tests can assert the order
// of token requests, replacements and save checks; `fail` makes AccessToken throw, `save_fails`
// makes RaiseSaveFailure throw, and ReplacementToken answers "tok-2" for any refused token.
class FakeTokens : public AccessTokenSource {
 public:
  std::string AccessToken(const OAuthSettings&) override {
    calls.push_back("token");
    if (fail) throw EIdOAuthError("refused");
    return token;
  }
  std::string ReplacementToken(const OAuthSettings&, std::string_view refused) override {
    calls.push_back("replace " + std::string(refused));
    return "tok-2";
  }
  void RaiseSaveFailure() override {
    calls.push_back("saved?");
    if (save_fails) throw EFCreateError("cache");
  }
  std::vector<std::string> calls;
  bool fail = false;
  bool save_fails = false;
  std::string token = "tok-1";
};

std::string AuthLine(const std::string& token) {
  // The literal is split after the first \x01 because "\x01auth" would be read as one hex escape
  // that takes the 'a'.
  return "AUTH XOAUTH2 " +
         Base64Encode("user=web@example.com\x01" "auth=Bearer " + token + "\x01\x01");
}

class Xoauth2LoginTest : public ::testing::Test {
 protected:
  // Returns the report line, empty after success.
  std::string Submit(ScriptedSmtpServer& server, int* exit_status = nullptr) {
    // The scripted server must be listening before the transaction connects to its port.
    server.Start();
    SubmissionSettings settings;
    settings.smtp_server = "127.0.0.1";
    settings.smtp_port = server.Port();
    settings.auth = 1;
    settings.auth_mechanism = AuthMechanism::kXoauth2;
    settings.auth_username = "web@example.com";
    MessageStore message(*os_);
    message.Append("Hi");
    SmtpMailTransaction transaction(2000, 2000, &tokens_);
    try {
      transaction.Submit(settings, Envelope{"s@x", {"r@x"}}, message);
      return {};
    } catch (const Exception& failure) {
      // The exit status is asked of the transaction for the very failure it threw.
      if (exit_status != nullptr) *exit_status = transaction.ExitStatusFor(failure);
      return std::string(failure.ClassName()) + ": " + failure.Message();
    }
  }

  static ScriptedSmtpServer& Greeted(ScriptedSmtpServer& server) {
    return server.Send("220 mx\r\n").Expect("EHLO SmtpClient")
        .Send("250-mx\r\n250 AUTH XOAUTH2\r\n");
  }

  // Scripts the rest of a delivery after login: envelope, DATA up to the lone dot line, then RSET
  // and QUIT before the server closes.
  static ScriptedSmtpServer& Delivers(ScriptedSmtpServer& server) {
    return server.Expect("MAIL FROM: <s@x>").Send("250 ok\r\n")
        .Expect("RCPT TO: <r@x>").Send("250 ok\r\n")
        .Expect("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Send("250 ok\r\n")
        .Expect("RSET").Send("250 ok\r\n").Expect("QUIT").Send("221 bye\r\n").Close();
  }

  std::unique_ptr<Os> os_ = NewSystemOs();
  FakeTokens tokens_;
};

TEST_F(Xoauth2LoginTest, LogsInWithTheTokenInOneLine) {
  ScriptedSmtpServer server;
  Delivers(Greeted(server).Expect(AuthLine("tok-1")).Send("235 2.7.0 Accepted\r\n"));
  EXPECT_EQ(Submit(server), "");
  EXPECT_TRUE(server.Finish()) << server.Failure();
  // "saved?" after "token" shows the save check happens once, after the message was delivered.
  EXPECT_EQ(tokens_.calls, (std::vector<std::string>{"token", "saved?"}));
}

TEST_F(Xoauth2LoginTest, ATokenTheCacheDidNotTakeDeliversAndIsReportedAfterwards) {
  tokens_.save_fails = true;
  ScriptedSmtpServer server;
  Delivers(Greeted(server).Expect(AuthLine("tok-1")).Send("235 2.7.0 Accepted\r\n"));
  int exit_status = -1;
  EXPECT_EQ(Submit(server, &exit_status), "EFCreateError: cache");
  // The message was accepted: a caller must not send it again.
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(server.Finish()) << server.Failure();
}

TEST_F(Xoauth2LoginTest, ATokenTooLongForAnAuthLineEndsTheRunBeforeConnecting) {
  // The initial response around the token takes 35 bytes; 9169 more make
  // the longest line Base64 allows within 12,288 octets (12,287 with CR LF).
  const std::string longest(9169, 'a');
  // Worked through: 35 + 9169 = 9204 bytes encode to 9204 / 3 × 4 = 12272 Base64 characters, plus
  // the 13 of "AUTH XOAUTH2 " and 2 of CR LF, 12287; one more byte, 9205, rounds up to 3069
  // groups, 12276 characters and a 12291-octet line, the figure in the refusal below.
  EXPECT_EQ(Xoauth2Command("web@example.com", longest).size() + 2, 12287u);
  ScriptedSmtpServer accepted;
  tokens_.token = longest;
  Delivers(Greeted(accepted).Expect(AuthLine(longest)).Send("235 2.7.0 Accepted\r\n"));
  EXPECT_EQ(Submit(accepted), "");
  EXPECT_TRUE(accepted.Finish()) << accepted.Failure();

  tokens_.token = longest + "a";
  ScriptedSmtpServer refused;
  // A short step timeout, as no client should arrive; Accepted() of 0 after Finish shows the
  // length was checked before connecting.
  refused.SetStepTimeout(300);
  int exit_status = 0;
  EXPECT_EQ(Submit(refused, &exit_status),
            "EIdOAuthInvalidResponse: OAuth トークン エンドポイントの応答が不正です。\r\n"
            "アクセス トークンが長すぎます (9170 バイト)。AUTH XOAUTH2 のコマンド行が 12291 "
            "オクテットになり、上限の 12288 オクテットを超えます。");
  EXPECT_EQ(exit_status, 76);
  refused.Finish(1000);
  EXPECT_EQ(refused.Accepted(), 0);
}

TEST_F(Xoauth2LoginTest, ARefusedTokenGetsOneReplacementOnTheSameConnection) {
  // Google's form: a 334 JSON challenge, an empty line, then 535; and the
  // direct 535 of others.
  for (bool challenge : {true, false}) {
    SCOPED_TRACE(challenge ? "challenge" : "direct");
    tokens_.calls.clear();
    ScriptedSmtpServer server;
    Greeted(server).Expect(AuthLine("tok-1"));
    if (challenge) {
      // The challenge is answered with an empty line, and only then does the server send its 535.
      server.Send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n").Expect("");
    }
    Delivers(server.Send("535 5.7.8 Username and Password not accepted\r\n")
                 .Expect(AuthLine("tok-2")).Send("235 2.7.0 Accepted\r\n"));
    EXPECT_EQ(Submit(server), "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
    EXPECT_EQ(server.Accepted(), 1);
    // Exactly one replacement is asked for, for the refused tok-1, whichever form the refusal
    // took.
    EXPECT_EQ(tokens_.calls, (std::vector<std::string>{"token", "replace tok-1", "saved?"}));
  }
}

TEST_F(Xoauth2LoginTest, ASecondRefusalEndsTheRunWithTheServersReply) {
  ScriptedSmtpServer server;
  // The second token is refused as well; after that 535 the client must close without asking for a
  // third token.
  Greeted(server).Expect(AuthLine("tok-1")).Send("535 5.7.3 Authentication unsuccessful\r\n")
      .Expect(AuthLine("tok-2")).Send("334 e30=\r\n").Expect("")
      .Send("535 5.7.8 Username and Password not accepted\r\n").ExpectClientClose();
  int exit_status = 0;
  EXPECT_EQ(Submit(server, &exit_status),
            "EIdSMTPReplyError: Username and Password not accepted\r\n");
  EXPECT_EQ(exit_status, 77);
  EXPECT_TRUE(server.Finish()) << server.Failure();
}

TEST_F(Xoauth2LoginTest, AReplyThatNoTokenMendsEndsTheLoginAtOnce) {
  ScriptedSmtpServer server;
  Greeted(server).Expect(AuthLine("tok-1")).Send("504 5.5.4 Unrecognized authentication type\r\n")
      .ExpectClientClose();
  int exit_status = 0;
  EXPECT_EQ(Submit(server, &exit_status),
            "EIdSMTPReplyError: Unrecognized authentication type\r\n");
  EXPECT_EQ(exit_status, 77);
  EXPECT_TRUE(server.Finish()) << server.Failure();
  // A 504 gets no replacement, and no save check follows either.
  EXPECT_EQ(tokens_.calls, std::vector<std::string>{"token"});
}

TEST_F(Xoauth2LoginTest, NoTokenNoConnection) {
  // The token source throws before login, so the server must see no connection.
  tokens_.fail = true;
  ScriptedSmtpServer server;
  server.SetStepTimeout(300);
  int exit_status = 0;
  EXPECT_EQ(Submit(server, &exit_status), "EIdOAuthError: refused");
  EXPECT_EQ(exit_status, 77);
  server.Finish(1000);
  EXPECT_EQ(server.Accepted(), 0);
}

}  // namespace
}  // namespace brindleport
