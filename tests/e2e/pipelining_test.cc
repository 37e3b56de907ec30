// Pipelined submissions against scripted servers on loopback sockets. A
// server that offers PIPELINING answers nothing of a group until the whole
// group has arrived, so a client that waits for each reply times out at its
// first command instead of passing slowly.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "driver/message_store.h"
#include "driver/transaction.h"
#include "platform/os.h"
#include "smtp/reply.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_system.h"
#include "tests/support/transaction_fixture.h"

namespace brindleport {
namespace {

// The fixture's time-out is short, so a client that waits for a reply the
// server withholds fails fast.
class PipeliningTest : public TransactionFixture {
 protected:
  // Every submission here carries the same message, whose third line starts with a dot, so kData
  // shows it dot-stuffed as "..dot".
  SubmitOutcome Submit(const SubmissionSettings& settings, const Envelope& envelope) {
    return TransactionFixture::Submit(settings, envelope, *Message({"Subject: hi", "", ".dot"}));
  }
};

// The initial response for AUTH PLAIN is base64 of an empty authorization identity, then the user
// and the password, each preceded by a NUL.
const std::string kPlainCredentials =
    "AUTH PLAIN " + Base64Encode(std::string(1, '\0') + "user@example.com" + '\0' + "secret");
// The data the client must send after 354: the message with LF turned into CRLF and its dot line
// stuffed, then a CRLF and the terminating "." line.
constexpr char kData[] = "Subject: hi\r\n\r\n..dot\r\n\r\n.\r\n";
// The envelope group exactly as it must appear on the wire; it matches kEnvelopeLines joined with
// CRLF.
constexpr char kEnvelope[] = "MAIL FROM: <s@x>\r\nRCPT TO: <a@x>\r\nRCPT TO: <b@x>\r\nDATA\r\n";

// Expects every line of a group before sending any of its replies.
ScriptedSmtpServer& Group(ScriptedSmtpServer& server, const std::vector<std::string>& lines,
                          const std::string& replies) {
  // All lines are queued as expectations before the single Send, so the scripted server answers
  // nothing until the whole group has arrived. The server is returned so that calls can be
  // chained.
  for (const std::string& line : lines) server.Expect(line);
  return server.Send(replies);
}

// The same four envelope commands as kEnvelope, one per expectation.
const std::vector<std::string> kEnvelopeLines = {"MAIL FROM: <s@x>", "RCPT TO: <a@x>",
                                                 "RCPT TO: <b@x>", "DATA"};

// Grouping must not change what is sent: in every case the transcript is byte for byte the same as
// for unpipelined sending; only the timing of the replies differs.
TEST_F(PipeliningTest, EnvelopeAndEndGoOutAsGroupsWithTodaysBytes) {
  // auth is the settings value, mechanism is an optional override, auth_keyword is the last EHLO
  // line, login holds the separately answered LOGIN exchange, and plain_in_group puts AUTH PLAIN
  // at the head of the envelope group.
  struct Case {
    const char* name;
    int32_t auth;
    std::optional<AuthMechanism> mechanism;
    const char* auth_keyword;
    std::string login;  // lines before the envelope group, each answered alone
    bool plain_in_group;
  };
  const Case cases[] = {
      {"no login", 0, std::nullopt, "AUTH LOGIN PLAIN", "", false},
      {"LOGIN keeps its exchanges", 1, AuthMechanism::kLogin, "AUTH LOGIN PLAIN",
       "auth LOGIN\r\ndXNlckBleGFtcGxlLmNvbQ==\r\nc2VjcmV0\r\n", false},
      {"PLAIN asked for opens the group", 1, AuthMechanism::kPlain, "AUTH LOGIN PLAIN", "", true},
      {"PLAIN, the only one offered, opens the group", 1, std::nullopt, "AUTH PLAIN", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    server.Send("220 mx\r\n").Expect("EHLO SmtpClient")
        .Send(std::string("250-mx\r\n250-pipelining\r\n250 ") + c.auth_keyword + "\r\n");
    if (!c.login.empty()) {
      // LOGIN needs each challenge answered before its next line, so these steps stay one command
      // per reply even on a pipelining server.
      server.Expect("auth LOGIN").Send("334 VXNlcm5hbWU6\r\n")
          .Expect("dXNlckBleGFtcGxlLmNvbQ==").Send("334 UGFzc3dvcmQ6\r\n")
          .Expect("c2VjcmV0").Send("235 2.7.0 ok\r\n");
    }
    std::vector<std::string> envelope = kEnvelopeLines;
    // The second recipient gets 251 rather than 250, and the run must still count it as accepted.
    std::string replies = "250 2.1.0 ok\r\n250 2.1.5 ok\r\n251 2.1.5 forwarded\r\n354 go\r\n";
    if (c.plain_in_group) {
      // When PLAIN is chosen, its credentials travel as the first line of the envelope group, and
      // their 235 is the first of the replies.
      envelope.insert(envelope.begin(), kPlainCredentials);
      replies = "235 2.7.0 ok\r\n" + replies;
    }
    // After the envelope group, the message data, RSET and QUIT form one more group that is
    // answered with three replies at once before the server closes.
    Group(server, envelope, replies)
        .ReadUntil("\r\n.\r\nRSET\r\nQUIT\r\n")
        .Send("250 2.0.0 queued\r\n250 2.0.0 ok\r\n221 2.0.0 bye\r\n")
        .Close();
    server.Start();

    SubmissionSettings settings = Settings(server.Port(), c.auth);
    settings.auth_mechanism = c.mechanism;
    // An empty failure means the submission succeeded.
    EXPECT_EQ(Submit(settings, {"s@x", {"a@x", "b@x"}}).failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
    // The credentials line appears only in the PLAIN cases and the LOGIN lines only in the LOGIN
    // case; everything else is common to all four.
    EXPECT_EQ(server.Received(), "EHLO SmtpClient\r\n" + c.login +
                                     (c.plain_in_group ? kPlainCredentials + "\r\n" : "") +
                                     kEnvelope + kData + "RSET\r\nQUIT\r\n");
  }
}

// Each command must be followed by 150 ms of silence before its reply is sent, so a client that
// sends ahead of a reply breaks the script. That holds when PIPELINING is not offered and when the
// settings turn it off although offered.
TEST_F(PipeliningTest, WithoutPipeliningEachCommandWaitsForItsReply) {
  struct Case {
    const char* name;
    const char* keywords;
    int32_t pipelining;
  };
  const Case cases[] = {
      {"not offered", "250-mx\r\n250 AUTH PLAIN\r\n", 1},
      {"offered but turned off", "250-mx\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    server.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send(c.keywords);
    // Nothing may follow a command before its reply has gone out.
    const std::pair<std::string, std::string> steps[] = {
        {kPlainCredentials, "235 ok"}, {"MAIL FROM: <s@x>", "250 ok"},
        {"RCPT TO: <a@x>", "250 ok"},  {"RCPT TO: <b@x>", "250 ok"},
        {"DATA", "354 go"}};
    for (const auto& [line, reply] : steps) {
      // AUTH PLAIN, each MAIL and RCPT, and DATA are each answered alone.
      server.Expect(line).ExpectSilence(150).Send(reply + "\r\n");
    }
    // After the terminating dot the client must wait for 250 before RSET, and for the RSET reply
    // before QUIT.
    server.ReadUntil("\r\n.\r\n").ExpectSilence(150).Send("250 queued\r\n")
        .Expect("RSET").ExpectSilence(150).Send("250 ok\r\n")
        .Expect("QUIT").Send("221 bye\r\n").Close();
    server.Start();

    SubmissionSettings settings = Settings(server.Port(), 1);
    settings.pipelining = c.pipelining;
    EXPECT_EQ(Submit(settings, {"s@x", {"a@x", "b@x"}}).failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
    EXPECT_EQ(server.Received(), "EHLO SmtpClient\r\n" + kPlainCredentials + "\r\n" +
                                     kEnvelope + kData + "RSET\r\nQUIT\r\n");
  }
}

// Once a reply in a group refuses a step, the client must close without sending the message data,
// RSET or QUIT, even when DATA was answered 354. The reported failure is the first refusal's text,
// and the exit status follows the refusing reply.
TEST_F(PipeliningTest, ARefusalInsideAGroupEndsTheRunAndNeverCompletesTheMessage) {
  struct Case {
    const char* name;
    std::string envelope_replies;  // to AUTH PLAIN, MAIL, both RCPT and DATA
    // Non-empty only when the envelope group is fully accepted; the client then sends the data
    // group and receives these replies.
    std::string end_replies;       // to ".", RSET and QUIT; empty: the run ends before
    std::string failure;
    int exit_status;
  };
  // The replies that accept all five commands of the envelope group.
  const std::string ok = "235 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n";
  const Case cases[] = {
      {"sender refused", "235 ok\r\n550 5.7.1 not yours\r\n503 no\r\n503 no\r\n503 no\r\n", "",
       "EIdSMTPReplyError: not yours\r\n", 65},
      {"sender refused for now", "235 ok\r\n451 4.3.0 later\r\n503 no\r\n503 no\r\n503 no\r\n",
       "", "EIdSMTPReplyError: later\r\n", 69},
      {"second recipient refused, DATA answered 354",
       "235 ok\r\n250 ok\r\n250 ok\r\n550 5.1.1 no such user\r\n354 go\r\n", "",
       "EIdSMTPReplyError: no such user\r\n", 65},
      {"every recipient refused",
       "235 ok\r\n250 ok\r\n550 5.1.1 unknown a\r\n550 5.1.1 unknown b\r\n554 no recipients\r\n",
       "", "EIdSMTPReplyError: unknown a\r\n", 65},
      {"login refused, the server goes on",
       "535 5.7.8 bad credentials\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n", "",
       "EIdSMTPReplyError: bad credentials\r\n", 77},
      {"message refused", ok, "552 5.3.4 too big\r\n250 ok\r\n221 bye\r\n",
       "EIdSMTPReplyError: too big\r\n", 65},
      {"RSET refused after the message was accepted", ok,
       "250 queued\r\n500 5.5.1 what\r\n221 bye\r\n", "EIdSMTPReplyError: what\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    server.Send("220 mx\r\n").Expect("EHLO SmtpClient")
        .Send("250-mx\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n");
    std::vector<std::string> envelope = kEnvelopeLines;
    envelope.insert(envelope.begin(), kPlainCredentials);
    Group(server, envelope, c.envelope_replies);
    std::string sent = "EHLO SmtpClient\r\n" + kPlainCredentials + "\r\n" + kEnvelope;
    // Only with a fully accepted envelope group does the expected transcript include the data,
    // RSET and QUIT.
    if (!c.end_replies.empty()) {
      server.ReadUntil("\r\n.\r\nRSET\r\nQUIT\r\n").Send(c.end_replies);
      sent += std::string(kData) + "RSET\r\nQUIT\r\n";
    }
    // Whatever the client sends from here on shows in the transcript.
    server.ExpectClientClose();
    server.Start();

    const SubmitOutcome outcome = Submit(Settings(server.Port(), 1), {"s@x", {"a@x", "b@x"}});
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_TRUE(server.Finish()) << server.Failure();
    EXPECT_EQ(server.Received(), sent);
  }
}

}  // namespace
}  // namespace brindleport
