// The mail transaction against scripted servers on loopback sockets: the
// exact client side of the dialogue, where each failure stops it, and the
// exit status each outcome gives.
#include "driver/transaction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "driver/envelope_address.h"
#include "driver/message_store.h"
#include "platform/os.h"
#include "smtp/reply.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_socket.h"
#include "tests/support/test_system.h"
#include "tests/support/transaction_fixture.h"
#include "tests/transport/tls/test_pki.h"
#include "tests/transport/tls/tls_test_server.h"
#include "transport/io_handler.h"
#include "transport/socket_error.h"
#include "transport/tls/ssl_io_handler_socket_openssl.h"

namespace brindleport {
namespace {

// Only renames TransactionFixture so the tests below share its set-up under this name.
class TransactionTest : public TransactionFixture {};

// Scripts a server that greets, takes s@x to r@x and accepts the data and
// RSET; the caller scripts what follows.
ScriptedSmtpServer& AcceptsOneMessage(ScriptedSmtpServer& server) {
  // Each Expect waits for one command line and each Send writes the scripted reply; ReadUntil
  // takes the message data up to the terminating dot line whatever it holds. The server is
  // returned so callers can chain how QUIT is handled.
  return server.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send("250 mx\r\n")
      .Expect("MAIL FROM: <s@x>").Send("250 ok\r\n")
      .Expect("RCPT TO: <r@x>").Send("250 ok\r\n")
      .Expect("DATA").Send("354 go\r\n")
      .ReadUntil("\r\n.\r\n").Send("250 queued\r\n")
      .Expect("RSET").Send("250 ok\r\n");
}

// The message lines and the bytes they become between DATA and the reply.
const std::vector<std::string> kLines = {
    "From: Sender <sender@example.com>", "Subject: dots", "", ".", ".hidden",
    "a.b", "Gr\xC3\xBC\xC3\x9F" "e \xFF raw", ""};
// Each line of kLines gets CR LF, and a line starting with a dot gets a second one ("." becomes
// "..", ".hidden" becomes "..hidden", "a.b" stays); 8-bit bytes pass unchanged, and the terminator
// "\r\n.\r\n" follows the CR LF of the final empty line.
constexpr char kWireData[] =
    "From: Sender <sender@example.com>\r\nSubject: dots\r\n\r\n..\r\n..hidden\r\n"
    "a.b\r\nGr\xC3\xBC\xC3\x9F" "e \xFF raw\r\n\r\n"
    "\r\n.\r\n";

TEST_F(TransactionTest, SendsTheWholeDialogueLineByLine) {
  struct Case {
    const char* name;
    // The submission setting: the cases show that 1 logs in with LOGIN, while 0 and 2 send no AUTH
    // at all even though the server offers it.
    int32_t auth;
    std::string user;
    std::string password;
    std::string login;  // the client's login lines, empty when none
  };
  // A non-ASCII user name, expected on the wire as the Base64 of its raw UTF-8 bytes.
  const std::string utf8_user = "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6@example.jp";
  // The empty-credentials case expects "auth LOGIN" followed by two bare CR LF lines, since empty
  // strings encode to empty Base64.
  const Case cases[] = {
      {"login, UTF-8 user name", 1, utf8_user, "p\xC3\xA4ss",
       "auth LOGIN\r\n" + Base64Encode(utf8_user) + "\r\n" +
           Base64Encode("p\xC3\xA4ss") + "\r\n"},
      {"login, empty user name and password", 1, "", "", "auth LOGIN\r\n\r\n\r\n"},
      {"auth 0: no login", 0, "user", "pw", ""},
      {"auth 2: no login", 2, "user", "pw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    // Every case offers AUTH LOGIN, so whether the client logs in depends only on c.auth.
    server.Send("220 mx ESMTP\r\n").Expect("EHLO SmtpClient").Send("250-mx\r\n250 AUTH LOGIN\r\n");
    if (!c.login.empty()) {
      // The login lines are taken whatever they hold; the transcript comparison at the end checks
      // their exact bytes.
      server.ReadUntil("auth LOGIN\r\n").Send("334 VXNlcm5hbWU6\r\n");
      server.ReadUntil("\r\n").Send("334 UGFzc3dvcmQ6\r\n");
      server.ReadUntil("\r\n").Send("235 2.7.0 ok\r\n");
    }
    // The 251 reply to the second recipient counts as success, so the client must go on to DATA.
    server.Expect("MAIL FROM: <sender@example.com>").Send("250 2.1.0 ok\r\n")
        .Expect("RCPT TO: <a@example.com>").Send("250 2.1.5 ok\r\n")
        .Expect("RCPT TO: <jorg@example.com>").Send("251 2.1.5 will forward\r\n")
        .Expect("DATA").Send("354 go ahead\r\n")
        .ReadUntil("\r\n.\r\n").Send("250 2.0.0 queued\r\n")
        .Expect("RSET").Send("250 2.0.0 ok\r\n")
        .Expect("QUIT").Send("221 2.0.0 bye\r\n")
        .Close();
    server.Start();

    SubmissionSettings settings = Settings(server.Port(), c.auth);
    settings.auth_username = c.user;
    settings.auth_password = c.password;
    const SubmitOutcome outcome =
        Submit(settings, {"sender@example.com", {"a@example.com", "jorg@example.com"}},
               *Message(kLines));

    // An empty failure string means the run succeeded.
    EXPECT_EQ(outcome.failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
    // Comparing the whole transcript checks both the order of the commands and that nothing extra
    // was sent.
    EXPECT_EQ(server.Received(),
              "EHLO SmtpClient\r\n" + c.login +
                  "MAIL FROM: <sender@example.com>\r\n"
                  "RCPT TO: <a@example.com>\r\nRCPT TO: <jorg@example.com>\r\n"
                  "DATA\r\n" + kWireData + "RSET\r\nQUIT\r\n");
  }
}

TEST_F(TransactionTest, SendsTheMessageDataExactlyWhateverItsSize) {
  std::vector<std::string> large;  // several chunks, with dots and 8-bit bytes
  std::string wire_large;
  // Lines are added until the wire form reaches three chunks of MessageStore::kChunkSize; every
  // seventh line (i = 0, 7, 14, ...) starts with a dot, and lengths vary with i % 300.
  for (int i = 0; wire_large.size() < 3 * MessageStore::kChunkSize; ++i) {
    std::string line = (i % 7 == 0 ? "." : "") + std::to_string(i) + " \xE2\x9C\x89 " +
                       std::string(i % 300, 'x');
    large.push_back(line);
    // The wire form repeats the leading dot and adds CR LF: for i = 0 the line is ".0", the
    // multibyte sign and a space, and on the wire it starts "..0".
    wire_large += (i % 7 == 0 ? "." : "") + line + "\r\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Passed to Message: per the case names, 16 chunks keeps the large message in memory, while
    // 4096 bytes makes it spill to a temporary file.
    size_t spill_threshold;
    std::string wire;
  };
  // With no lines at all, DATA is followed directly by the terminator "\r\n.\r\n"; one empty line
  // adds a single CR LF before it.
  const Case cases[] = {
      {"no lines", {}, MessageStore::kDefaultSpillThreshold, ""},
      {"one empty line", {""}, MessageStore::kDefaultSpillThreshold, "\r\n"},
      {"several chunks in memory", large, 16 * MessageStore::kChunkSize, wire_large},
      {"several chunks from a temporary file", large, 4096, wire_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    AcceptsOneMessage(server).Expect("QUIT").Send("221 bye\r\n").Close();
    server.Start();
    const auto message = Message(c.lines, c.spill_threshold);
    EXPECT_EQ(Submit(Settings(server.Port()), {"s@x", {"r@x"}}, *message).failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
    EXPECT_EQ(server.Received(), "EHLO SmtpClient\r\nMAIL FROM: <s@x>\r\nRCPT TO: <r@x>\r\n"
                                 "DATA\r\n" + c.wire + "\r\n.\r\nRSET\r\nQUIT\r\n");
  }
}

// Scripts a server whose EHLO reply is `ehlo` and that expects exactly
// `envelope_lines`, then takes the message; with `accept` false it expects
// the client to close right after EHLO.
void ExpectEnvelope(ScriptedSmtpServer& server, const std::string& ehlo,
                    const std::vector<std::string>& envelope_lines, bool accept) {
  // The EHLO reply decides what the client may use for the envelope.
  server.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send(ehlo);
  if (!accept) {
    // A refused envelope must make the client drop the connection without sending MAIL or even
    // QUIT.
    server.ExpectClientClose();
  } else {
    // Every MAIL and RCPT line gets 250, in the given order.
    for (const std::string& line : envelope_lines) server.Expect(line).Send("250 ok\r\n");
    server.Expect("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Send("250 queued\r\n")
        .Expect("RSET").Send("250 ok\r\n").Expect("QUIT").Send("221 bye\r\n").Close();
  }
  // Start is called here, so callers cannot script anything after this helper.
  server.Start();
}

TEST_F(TransactionTest, EnvelopeAddressesGoOutAsTheServerCanTakeThem) {
  // 例え, 日本語, ユーザー, 例え.ＪＰ (full-width letters)
  const std::string rei = "\xE4\xBE\x8B\xE3\x81\x88";
  const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  const std::string user = "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC";
  const std::string fullwidth_jp = "\xEF\xBC\xAA\xEF\xBC\xB0";
  struct Case {
    const char* name;
    Envelope envelope;
    const char* ehlo;      // the server's EHLO reply
    std::vector<std::string> envelope_lines;  // MAIL and RCPT lines the server receives
    std::string failure;   // empty after success; then nothing follows EHLO
  };
  // The ASCII case keeps letter case and omits the SMTPUTF8 parameter although it is offered. The
  // lowercase "smtputf8" of the third case still counts as offered, and the domain of a UTF-8
  // mailbox still becomes an A-label. In the fourth case the refused mailbox is the second
  // recipient, yet nothing follows EHLO, so the whole envelope is checked before MAIL.
  const Case cases[] = {
      {"ASCII, letter case kept, no SMTPUTF8 although offered",
       {"Info@Example.JP", {"Bob@Mail.Example.COM", "postmaster"}}, "250-mx\r\n250 SMTPUTF8\r\n",
       {"MAIL FROM: <Info@Example.JP>", "RCPT TO: <Bob@Mail.Example.COM>",
        "RCPT TO: <postmaster>"}, ""},
      {"Unicode domains as A-labels, mapped as UTS 46 maps them",
       {"info@" + rei + ".jp", {"user@" + nihongo + ".jp", "a@" + rei + "." + fullwidth_jp}},
       "250 mx\r\n",
       {"MAIL FROM: <info@xn--r8jz45g.jp>", "RCPT TO: <user@xn--wgv71a119e.jp>",
        "RCPT TO: <a@xn--r8jz45g.jp>"}, ""},
      {"Unicode mailbox in UTF-8 with SMTPUTF8 offered",
       {"info@example.jp", {user + "@" + rei + ".jp", "b@example.jp"}},
       "250-mx\r\n250-8BITMIME\r\n250 smtputf8\r\n",
       {"MAIL FROM: <info@example.jp> SMTPUTF8", "RCPT TO: <" + user + "@xn--r8jz45g.jp>",
        "RCPT TO: <b@example.jp>"}, ""},
      {"Unicode mailbox without SMTPUTF8: refused before MAIL",
       {"info@example.jp", {"b@example.jp", user + "@" + rei + ".jp"}}, "250-mx\r\n250 8BITMIME\r\n",
       {}, "EIdSMTPUTF8NotOffered: サーバーが SMTPUTF8 に対応していないため、ASCII 以外の文字を含む"
           "受信者アドレスは送れません: " + user + "@" + rei + ".jp"},
      {"Unicode sender mailbox without SMTPUTF8",
       {user + "@example.jp", {"b@example.jp"}}, "250 mx\r\n",
       {}, "EIdSMTPUTF8NotOffered: サーバーが SMTPUTF8 に対応していないため、ASCII 以外の文字を含む"
           "送信者アドレスは送れません: " + user + "@example.jp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    // The server takes the message only when no failure is expected.
    ExpectEnvelope(server, c.ehlo, c.envelope_lines, c.failure.empty());
    const SubmitOutcome outcome = Submit(Settings(server.Port()), c.envelope, *Message({"Hi"}));
    EXPECT_EQ(outcome.failure, c.failure);
    // A refused envelope gives exit status 65.
    EXPECT_EQ(outcome.exit_status, c.failure.empty() ? 0 : 65);
    EXPECT_TRUE(server.Finish()) << server.Failure();
    // Nothing at all after EHLO when the envelope was refused.
    if (!c.failure.empty()) {
      EXPECT_EQ(server.Received(), "EHLO SmtpClient\r\n");
    }
  }
}

TEST_F(TransactionTest, DeliveryStatusRequestsGoOutOnlyWhenDsnIsOffered) {
  const std::string user = "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC";
  struct Case {
    const char* name;
    // The third brace holds NOTIFY, RET and ENVID, in that order, as the expected lines show.
    Envelope envelope;
    const char* ehlo;
    std::vector<std::string> envelope_lines;
  };
  // ENVID goes out as xtext: in "id+1=2 é", '+' becomes +2B, '=' becomes +3D, the space becomes
  // +20, and each UTF-8 byte of é becomes +C3 and +A9. Empty RET and ENVID leave MAIL bare while
  // NOTIFY=NEVER still goes out. SMTPUTF8 comes before RET, and "DSNX" is not read as DSN.
  const Case cases[] = {
      {"offered: RET and xtext ENVID after MAIL, NOTIFY after each RCPT",
       {"s@x", {"a@x", "b@x"}, {"SUCCESS,FAILURE", "HDRS", "id+1=2 \xC3\xA9"}},
       "250-mx\r\n250-dsn\r\n250 8BITMIME\r\n",
       {"MAIL FROM: <s@x> RET=HDRS ENVID=id+2B1+3D2+20+C3+A9",
        "RCPT TO: <a@x> NOTIFY=SUCCESS,FAILURE", "RCPT TO: <b@x> NOTIFY=SUCCESS,FAILURE"}},
      {"offered: only what was asked for", {"s@x", {"a@x"}, {"NEVER", "", ""}},
       "250-mx\r\n250 DSN\r\n", {"MAIL FROM: <s@x>", "RCPT TO: <a@x> NOTIFY=NEVER"}},
      {"offered with SMTPUTF8", {"s@x", {user + "@x"}, {"DELAY", "FULL", "e"}},
       "250-mx\r\n250-DSN\r\n250 SMTPUTF8\r\n",
       {"MAIL FROM: <s@x> SMTPUTF8 RET=FULL ENVID=e", "RCPT TO: <" + user + "@x> NOTIFY=DELAY"}},
      {"not offered: nothing changes", {"s@x", {"a@x"}, {"SUCCESS", "HDRS", "id"}},
       "250-mx\r\n250 DSNX\r\n", {"MAIL FROM: <s@x>", "RCPT TO: <a@x>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    // Every case is accepted; only the parameters on the lines differ.
    ExpectEnvelope(server, c.ehlo, c.envelope_lines, true);
    EXPECT_EQ(Submit(Settings(server.Port()), c.envelope, *Message({"Hi"})).failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

TEST_F(TransactionTest, ADomainWithoutALabelsEndsTheRunBeforeConnecting) {
  const std::string rei = "\xE4\xBE\x8B\xE3\x81\x88";
  // 61 bytes in UTF-8, an A-label of over 63.
  const std::string long_label = std::string(58, 'a') + "\xE3\x81\x82";
  struct Case {
    const char* name;
    Envelope envelope;
    std::string failure;
  };
  // Each failure names the address exactly as the user gave it, or as ShownAddress renders it.
  const Case cases[] = {
      {"disallowed character in the sender's domain", {"info@\xE2\x98\x83." + rei, {"r@x"}},
       "EIdInvalidEnvelopeAddress: 送信者アドレスが不正です (ドメインを IDNA の A ラベルに変換"
       "できません): info@\xE2\x98\x83." + rei},
      {"label over 63 bytes in a recipient's domain",
       {"s@x", {"r@x", "r@" + long_label + ".jp"}},
       "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です (ドメインを IDNA の A ラベルに変換"
       "できません): " + ShownAddress("r@" + long_label + ".jp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's IdnToAscii follows IDNA 2003, which allows symbols; Windows
    // and libidn2 refuse them.
    if (c.envelope.sender != "s@x" && test::RunningOnWine()) continue;
    // Nothing listens: a connection attempt would fail with another report.
    const SubmitOutcome outcome =
        Submit(Settings(UnusedLoopbackPort()), c.envelope, *Message({"Hi"}));
    EXPECT_EQ(outcome.failure, c.failure);
    // A domain that cannot become an A-label counts as a refused envelope (65), and it is found
    // before any connection is made.
    EXPECT_EQ(outcome.exit_status, 65);
  }
}

// One server reply per step of the dialogue with login and three recipients,
// and what the client sends before each reply.
enum Step { kGreeting, kEhlo, kAuth, kUser, kPassword, kMail, kRcpt1, kRcpt2, kRcpt3,
            kData, kMessage, kRset, kQuit, kStepCount };
// Indexed by Step: kGreeting has an empty command because the server speaks first, and kMessage
// holds the data of Message({"Hi"}) without its last CR LF.
const char* const kGoodReplies[kStepCount] = {
    "220 mx ESMTP", "250 mx", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 2.7.0 ok",
    "250 2.1.0 ok", "250 2.1.5 ok", "250 2.1.5 ok", "250 2.1.5 ok", "354 go ahead",
    "250 2.0.0 queued", "250 2.0.0 ok", "221 2.0.0 bye"};
const char* const kCommands[kStepCount] = {
    "", "EHLO SmtpClient", "auth LOGIN", "dXNlckBleGFtcGxlLmNvbQ==", "c2VjcmV0",
    "MAIL FROM: <s@x>", "RCPT TO: <a@x>", "RCPT TO: <b@x>", "RCPT TO: <c@x>", "DATA",
    "Hi\r\n\r\n.", "RSET", "QUIT"};
// Markers that are never sent: at the failing step they make the server close, reset or stay
// silent instead of replying.
constexpr char kClose[] = "<close>";
constexpr char kReset[] = "<reset>";
constexpr char kSilence[] = "<silence>";

TEST_F(TransactionTest, AFailureEndsTheTransactionWithNothingMoreSent) {
  struct Case {
    const char* name;
    Step step;
    const char* reply;  // the failing reply at `step`, or what the server does
    std::string failure;
    int error_code;
    int exit_status;
  };
  // Reply failures carry the text after the code and enhanced status, ended by CR LF, with the
  // reply code as error_code; other failures have error_code 0. Exit statuses: a refused greeting
  // and 4xx refusals give 69, login refusals 77, permanent refusals of sender, recipient, DATA or
  // message 65, malformed replies 76, and a lost or silent connection 69. Anything after the
  // accepted message gives 0.
  const Case cases[] = {
      {"greeting refused", kGreeting, "554 5.7.1 go away",
       "EIdSMTPReplyError: go away\r\n", 554, 69},
      {"login refused", kAuth, "504 5.5.4 unrecognized",
       "EIdSMTPReplyError: unrecognized\r\n", 504, 77},
      {"user name refused", kUser, "535 5.7.8 no", "EIdSMTPReplyError: no\r\n", 535, 77},
      {"password refused", kPassword, "535 5.7.8 bad credentials",
       "EIdSMTPReplyError: bad credentials\r\n", 535, 77},
      {"sender refused for good", kMail, "550 5.7.1 not yours",
       "EIdSMTPReplyError: not yours\r\n", 550, 65},
      {"sender refused for now", kMail, "451 4.3.0 later",
       "EIdSMTPReplyError: later\r\n", 451, 69},
      {"second of three recipients refused", kRcpt2, "550 5.1.1 no such user",
       "EIdSMTPReplyError: no such user\r\n", 550, 65},
      {"DATA refused", kData, "554 5.5.1 no valid recipients",
       "EIdSMTPReplyError: no valid recipients\r\n", 554, 65},
      {"message refused for good", kMessage, "552 5.3.4 too big",
       "EIdSMTPReplyError: too big\r\n", 552, 65},
      {"message refused for now", kMessage, "452 4.3.1 disk full",
       "EIdSMTPReplyError: disk full\r\n", 452, 69},
      {"RSET refused after the message was accepted", kRset, "500 5.5.1 what",
       "EIdSMTPReplyError: what\r\n", 500, 0},
      {"QUIT refused after the message was accepted", kQuit, "500 5.5.1 what",
       "EIdSMTPReplyError: what\r\n", 500, 0},
      {"reply without a valid code", kMail, "abc",
       "EIdException: リプライ コードが不正です: abc", 0, 76},
      {"enhanced status class out of range", kRcpt1, "550 25.1.0 x",
       "EIdSMTPReplyInvalidClass: Invalid Reply Class.", 0, 76},
      {"server closes instead of replying", kMail, kClose,
       "EIdConnClosedGracefully: 接続が正常に閉じられました。", 0, 69},
      {"server resets the connection", kRcpt1, kReset,
       "EIdSocketError: " + WSTranslateSocketErrorMsg(10054), 0, 69},
      {"server stays silent", kData, kSilence,
       "EIdReadTimeout: 読み取りがタイム アウトしました。", 0, 69},
      {"server closes after accepting the message", kRset, kClose,
       "EIdConnClosedGracefully: 接続が正常に閉じられました。", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's recv returns 0 once select has seen the reset, where Windows
    // gives 10054: the run would report a graceful close.
    if (c.reply == std::string(kReset) && test::RunningOnWine()) continue;
    ScriptedSmtpServer server;
    std::string sent;
    // Scripts every step up to and including the failing one; each earlier step gets its good
    // reply.
    for (int step = kGreeting; step <= c.step; ++step) {
      // The message data spans several lines, so it is read up to the dot line instead of matched
      // as one command.
      if (step == kMessage) {
        server.ReadUntil("\r\n.\r\n");
      } else if (step != kGreeting) {
        server.Expect(kCommands[step]);
      }
      // sent collects exactly what the client must have sent, so the final comparison proves that
      // nothing, not even QUIT, follows the failing step.
      if (step != kGreeting) sent += std::string(kCommands[step]) + "\r\n";
      const std::string reply = step == c.step ? c.reply : kGoodReplies[step];
      if (reply == kClose) {
        server.Close();
      } else if (reply == kReset) {
        server.Reset();
      } else if (reply != kSilence) {
        // kSilence writes nothing, which leaves the client waiting until its read time-out.
        server.Send(reply + "\r\n");
      }
    }
    // Whatever the client sends from here on shows in the transcript.
    if (std::string(c.reply) != kClose && std::string(c.reply) != kReset) {
      server.ExpectClientClose();
    }
    server.Start();

    // Login and three recipients make the dialogue run through all thirteen Steps.
    const SubmitOutcome outcome = Submit(Settings(server.Port(), 1),
                                   {"s@x", {"a@x", "b@x", "c@x"}}, *Message({"Hi"}));
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.error_code, c.error_code);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_TRUE(server.Finish()) << server.Failure();
    EXPECT_EQ(server.Received(), sent);
  }
}

// An empty sender goes out as "MAIL FROM: <>". With no recipients the client still sends DATA, and
// the server's 503 ends the run with 65 and no QUIT.
TEST_F(TransactionTest, WithoutRecipientsDataFollowsTheSenderAndItsRefusalIsReported) {
  ScriptedSmtpServer server;
  server.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send("250 mx\r\n")
      .Expect("MAIL FROM: <>").Send("250 ok\r\n")
      .Expect("DATA").Send("503 5.5.1 need RCPT\r\n")
      .ExpectClientClose();
  server.Start();
  const SubmitOutcome outcome = Submit(Settings(server.Port()), {"", {}}, *Message({"Hi"}));
  EXPECT_EQ(outcome.failure, "EIdSMTPReplyError: need RCPT\r\n");
  EXPECT_EQ(outcome.exit_status, 65);
  EXPECT_TRUE(server.Finish()) << server.Failure();
  EXPECT_EQ(server.Received(), "EHLO SmtpClient\r\nMAIL FROM: <>\r\nDATA\r\n");
}

TEST_F(TransactionTest, WhateverFollowsASecondQuitTheRunSucceeds) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, and each one scripts the
    // server's reaction to the second QUIT.
    void (*after_second_quit)(ScriptedSmtpServer&);
  };
  const Case cases[] = {
      {"answers 221", [](ScriptedSmtpServer& s) { s.Send("221 bye\r\n"); }},
      {"answers 500", [](ScriptedSmtpServer& s) { s.Send("500 what\r\n"); }},
      {"closes", [](ScriptedSmtpServer& s) { s.Close(); }},
      {"resets", [](ScriptedSmtpServer& s) { s.Reset(); }},
      {"stays silent", [](ScriptedSmtpServer& s) { s.ExpectClientClose(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    // The server holds the connection open after its 221.
    AcceptsOneMessage(server).Expect("QUIT").Send("221 bye\r\n").Expect("QUIT");
    // In all five cases the message was already accepted, so the run must report success.
    c.after_second_quit(server);
    server.Start();
    EXPECT_EQ(Submit(Settings(server.Port()), {"s@x", {"r@x"}}, *Message({"Hi"})).failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

TEST_F(TransactionTest, SetUpAndConnectionFailuresGiveTheirExitStatus) {
  // Nothing listens on this port, so the connection is refused.
  const uint16_t refused_port = UnusedLoopbackPort();
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    int32_t use_ssltls;
    std::string failure;
    int exit_status;
  };
  // A missing host or a zero port ends the run with 78 before connecting, also with TLS; a refused
  // connection gives 69.
  const Case cases[] = {
      {"no host", "", 25, 0, "EIdHostRequired: A Host is required", 78},
      {"no port", "127.0.0.1", 0, 0, "EIdPortRequired: A Port is required", 78},
      {"no host, TLS", "", 25, 1, "EIdHostRequired: A Host is required", 78},
      {"refused", "127.0.0.1", refused_port, 0,
       "EIdSocketError: " + WSTranslateSocketErrorMsg(10061), 69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmissionSettings settings = Settings(c.port);
    settings.smtp_server = c.host;
    settings.use_ssltls = c.use_ssltls;
    const SubmitOutcome outcome = Submit(settings, {"s@x", {"r@x"}}, *Message({"Hi"}));
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
  }
}

TEST_F(TransactionTest, ExitStatusOfFailuresThatNoLoopbackServerCanCause) {
  struct Case {
    const char* name;
    std::unique_ptr<Exception> failure;
    int exit_status;
  };
  // The socket error numbers are those the case names describe. ExitStatusFor maps each exception
  // type, and for socket errors its code, to an exit status without any connection.
  Case cases[] = {
      {"host not found", std::make_unique<EIdSocketError>(11001, "x"), 68},
      {"no address for the host", std::make_unique<EIdSocketError>(11004, "x"), 68},
      {"network unreachable", std::make_unique<EIdSocketError>(10051, "x"), 69},
      {"handshake failed", std::make_unique<EIdOSSLUnderlyingCryptoError>("x", 1), 76},
      {"TLS library missing", std::make_unique<EIdOSSLCouldNotLoadSSLLibrary>("x"), 76},
      {"reply line too long", std::make_unique<EIdReadLnMaxLineLengthExceeded>("x"), 76},
      {"endless reply", std::make_unique<EIdReadLnWaitMaxAttemptsExceeded>("x"), 76},
      {"anything else", std::make_unique<EInOutError>(5), 70},
  };
  const SmtpMailTransaction transaction;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transaction.ExitStatusFor(*c.failure), c.exit_status);
  }
}

TEST_F(TransactionTest, LogsInWithPlainWhenTheServerOffersPlainButNotLogin) {
  // Base64 of NUL, user name, NUL and password: an empty authorization identity followed by the
  // credentials, sent on the AUTH line itself.
  const std::string credentials =
      Base64Encode(std::string(1, '\0') + "user@example.com" + '\0' + "secret");
  struct Case {
    const char* name;
    const char* reply;
    std::string failure;
    int exit_status;
  };
  const Case cases[] = {
      {"accepted", "235 2.7.0 ok", "", 0},
      {"refused", "535 5.7.8 bad credentials", "EIdSMTPReplyError: bad credentials\r\n", 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    // Only PLAIN is offered, so the client must send AUTH PLAIN with its credentials in one
    // command, with no 334 round trip.
    server.Send("220 mx\r\n").Expect("EHLO SmtpClient")
        .Send("250-mx\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n")
        .Expect("AUTH PLAIN " + credentials).Send(std::string(c.reply) + "\r\n");
    if (c.failure.empty()) {
      server.Expect("MAIL FROM: <s@x>").Send("250 ok\r\n")
          .Expect("RCPT TO: <r@x>").Send("250 ok\r\n")
          .Expect("DATA").Send("354 go\r\n")
          .ReadUntil("\r\n.\r\n").Send("250 queued\r\n")
          .Expect("RSET").Send("250 ok\r\n")
          .Expect("QUIT").Send("221 bye\r\n").Close();
    } else {
      // A refused login makes the client close without MAIL or QUIT; the exit status is 77.
      server.ExpectClientClose();
    }
    server.Start();
    const SubmitOutcome outcome = Submit(Settings(server.Port(), 1), {"s@x", {"r@x"}}, *Message({"Hi"}));
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

TEST_F(TransactionTest, GreetsWithTheConfiguredHeloName) {
  // Host names, IPv4 and IPv6 address literals, a label mixing digits and hyphen, and a general
  // address literal with a tag are all valid.
  for (const std::string name : {"mail.example.com", "[192.0.2.1]", "[IPv6:2001:db8::1]",
                                  "x-1.3com", "[x-tag:any-thing]"}) {
    SCOPED_TRACE(name);
    ScriptedSmtpServer server;
    // Refusing EHLO with 502 makes the client fall back to HELO with the same name.
    server.Send("220 mx\r\n").Expect("EHLO " + name).Send("502 no\r\n")
        .Expect("HELO " + name).Send("250 mx\r\n")
        .Expect("MAIL FROM: <s@x>").Send("250 ok\r\n")
        .Expect("RCPT TO: <r@x>").Send("250 ok\r\n")
        .Expect("DATA").Send("354 go\r\n")
        .ReadUntil("\r\n.\r\n").Send("250 queued\r\n")
        .Expect("RSET").Send("250 ok\r\n")
        .Expect("QUIT").Send("221 bye\r\n").Close();
    server.Start();
    SubmissionSettings settings = Settings(server.Port());
    settings.helo_name = name;
    EXPECT_EQ(Submit(settings, {"s@x", {"r@x"}}, *Message({"Hi"})).failure, "");
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

TEST_F(TransactionTest, AnInvalidHeloNameEndsTheRunBeforeConnecting) {
  // Spaces, control characters, non-ASCII and underscores are refused, as are names over 255
  // bytes, labels over 63 bytes, empty labels, labels with a hyphen at either end, trailing dots,
  // malformed or out-of-range address literals, and bad tags.
  const std::string invalid[] = {
      "mail example.com", "mail.example.com\r\nRSET", "mail\texample", "m\xC3\xA4il.example",
      "mail_x.example", std::string(256, 'a'), "[]", "[1.2.3.4", "[a b]", "[a]]",
      ".", "..", "a..b", "-a.test", "a-.test", "a.test.", ".a.test", std::string(64, 'a') + ".x",
      "[300.1.1.1]", "[1.2.3]", "[1.2.3.4.5]", "[01234.1.1.1]", "[IPv6:2001:db8::g]",
      "[ipv6:1.2.3.4]", "[tag-:x]", "[:x]", "[a\\b:x]"};
  for (const std::string& name : invalid) {
    SCOPED_TRACE(name);
    ScriptedSmtpServer server;
    // The server listens, so a connection would be seen; an Accepted() of 0 shows that the check
    // runs before connecting.
    server.Start();
    SubmissionSettings settings = Settings(server.Port());
    settings.helo_name = name;
    const SubmitOutcome outcome = Submit(settings, {"s@x", {"r@x"}}, *Message({"Hi"}));
    // Every invalid name gives the same message and exit status 78.
    EXPECT_EQ(outcome.failure, std::string("EIdInvalidHeloName: ") + kInvalidHeloNameMessage);
    EXPECT_EQ(outcome.exit_status, 78);
    EXPECT_EQ(server.Accepted(), 0);
  }
  const std::string label(63, 'a');
  // Four 63-byte labels and three dots make 255 bytes, which is still valid; one more byte is not.
  EXPECT_TRUE(IsValidHeloName(label + "." + label + "." + label + "." + label));  // 255 bytes
  EXPECT_FALSE(IsValidHeloName(label + "." + label + "." + label + "." + label + "a"));
}

TEST_F(TransactionTest, OnlyTheReplyToTheMessageDataHasTheLongWait) {
  struct Case {
    const char* name;
    Step slow_step;
    std::string failure;
    int exit_status;
  };
  // A slow RSET still exits 0 because the message had already been accepted.
  const Case cases[] = {
      {"slow reply to the data", kMessage, "", 0},
      {"slow reply to a recipient", kRcpt1, "EIdReadTimeout: 読み取りがタイム アウトしました。", 69},
      {"slow reply to RSET", kRset, "EIdReadTimeout: 読み取りがタイム アウトしました。", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    // The dialogue without login; each step gets its good reply unless it is the slow one.
    const Step steps[] = {kGreeting, kEhlo, kMail, kRcpt1, kData, kMessage, kRset, kQuit};
    for (Step step : steps) {
      if (step == kMessage) {
        server.ReadUntil("\r\n.\r\n");
      } else if (step != kGreeting) {
        server.Expect(kCommands[step]);
      }
      if (step == c.slow_step) {
        // Longer than the read time-out, well within the final reply's.
        server.Pause(1200);
        // Only the data reply may come late. Any other slow step makes the client time out and
        // close, so scripting stops there.
        if (step != kMessage) {
          server.ExpectClientClose();
          break;
        }
      }
      server.Send(std::string(kGoodReplies[step]) + "\r\n");
      // After QUIT the server closes, so the client sends no second QUIT.
      if (step == kQuit) server.Close();
    }
    server.Start();
    const SubmitOutcome outcome =
        Submit(Settings(server.Port()), {"s@x", {"a@x"}}, *Message({"Hi"}), 400, 5000);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

// The clear-text side of a STARTTLS server: lines are read a byte at a time,
// so nothing of the client's first TLS flight is taken.
class PlainSide {
 public:
  explicit PlainSide(int fd) : fd_(fd) {}
  void Write(const std::string& bytes) { test::SendAll(fd_, bytes.data(), bytes.size()); }
  // One line with its CR LF; shorter when the client closed or went silent.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    // Stops at LF or when Receive does not return exactly one byte, which covers close and
    // time-out. Reading one byte at a time never takes the TLS bytes the client sends after
    // STARTTLS.
    while (line.empty() || line.back() != '\n') {
      if (test::Receive(fd_, &c, 1) != 1) break;
      line += c;
    }
    // Every line read, even a partial one, joins the shared transcript.
    received_ += line;
    return line;
  }
  // Everything until the client closes (or goes silent).
  void ReadUntilClosed() {
    // ReadLine returns an empty string only when no byte arrived, so this ends at close or
    // silence.
    while (!ReadLine().empty()) {
    }
  }
  // Static so that the short-lived PlainSide of each prelude adds to one transcript that the test
  // reads afterwards; it must be cleared before each run.
  static std::string& Received() { return received_; }

 private:
  int fd_;
  static inline std::string received_;
};

class StartTlsTest : public TransactionTest {
 protected:
  // Points SSL_CERT_FILE at the test CA so the client can verify pki_'s server certificate, and
  // clears the shared plain-side transcript.
  void SetUp() override {
    test::SetEnvironment("SSL_CERT_FILE", pki_.CaCertFile());
    PlainSide::Received().clear();
  }
  void TearDown() override { test::UnsetEnvironment("SSL_CERT_FILE"); }

  // Logs in and requires STARTTLS; "localhost" is the name the tests expect to see as SNI.
  SubmissionSettings StartTlsSettings(uint16_t port) const {
    SubmissionSettings settings = Settings(port, 1);
    settings.smtp_server = "localhost";
    settings.use_starttls = 1;
    return settings;
  }

  testing::TestPki pki_;
};

TEST_F(StartTlsTest, UpgradesBeforeTheLoginAndCountsOnlyTheSecondEhlo) {
  testing::TlsServerSettings tls_settings;
  tls_settings.identity = pki_.Server();
  // Runs on the raw socket before any handshake; returning true lets the TLS handshake go ahead,
  // and false ends the connection in the clear.
  tls_settings.plain_prelude = [](int fd) {
    PlainSide plain(fd);
    plain.Write("220 mx ESMTP\r\n");
    // LOGIN only in the clear: the choice must follow the second EHLO.
    if (plain.ReadLine() != "EHLO SmtpClient\r\n") return false;
    // The first EHLO offers LOGIN, but the client must use what the second EHLO offers under TLS.
    plain.Write("250-mx\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n");
    if (plain.ReadLine() != "STARTTLS\r\n") return false;
    // A reply slipped in after the 220 must never count.
    plain.Write("220 2.0.0 go ahead\r\n250 injected\r\n");
    return true;
  };
  testing::TlsTestServer server(tls_settings, [](testing::TlsServerSession& s) {
    s.ReadLine();
    // PIPELINING only under TLS: the groups must follow the second EHLO too.
    s.Write("250-mx\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n");
    // AUTH PLAIN, MAIL, RCPT and DATA arrive before any reply goes out.
    for (int line = 0; line < 4; ++line) s.ReadLine();
    // One write answers all four pipelined commands in order.
    s.Write("235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n");
    // Data lines until the lone dot.
    while (s.ReadLine() != ".\r\n") {
    }
    // RSET and QUIT are read before the data reply goes out, so the client sends them without
    // waiting for it.
    s.ReadLine();
    s.ReadLine();
    s.Write("250 queued\r\n250 ok\r\n221 bye\r\n");
    s.CloseTcp();
  });
  const SubmitOutcome outcome =
      Submit(StartTlsSettings(server.Port()), {"s@x", {"r@x"}}, *Message({"Hi"}));

  EXPECT_EQ(outcome.failure, "");
  const auto& record = server.Finish();
  EXPECT_TRUE(record.handshake_done);
  EXPECT_EQ(record.sni, "localhost");
  // Only the first EHLO and STARTTLS went in the clear, and the injected 250 line was not taken as
  // the answer to the second EHLO.
  EXPECT_EQ(PlainSide::Received(), "EHLO SmtpClient\r\nSTARTTLS\r\n");
  // AUTH PLAIN rather than LOGIN shows that the client read the second EHLO reply.
  EXPECT_EQ(record.received,
            "EHLO SmtpClient\r\nAUTH PLAIN " +
                Base64Encode(std::string(1, '\0') + "user@example.com" + '\0' + "secret") +
                "\r\nMAIL FROM: <s@x>\r\nRCPT TO: <r@x>\r\nDATA\r\nHi\r\n\r\n.\r\n"
                "RSET\r\nQUIT\r\n");
}

TEST_F(StartTlsTest, NoUpgradeEndsTheRunBeforeAnythingElseIsSent) {
  struct Case {
    const char* name;
    const char* ehlo_reply;
    const char* starttls_reply;  // null: STARTTLS is not expected
    bool untrusted = false;
    std::string failure;
  };
  // HELO only means no extension list, so STARTTLS cannot be offered; "refused" gets a 454;
  // "untrusted" presents a self-signed certificate that the client must reject during the
  // handshake.
  const Case cases[] = {
      {"not offered", "250-mx\r\n250 AUTH LOGIN\r\n", nullptr, false,
       std::string("EIdTLSClientStartTLSNotOffered: ") + kStartTLSNotOfferedMessage},
      {"HELO only", "502 no\r\n", nullptr, false,
       std::string("EIdTLSClientStartTLSNotOffered: ") + kStartTLSNotOfferedMessage},
      {"refused", "250-mx\r\n250 STARTTLS\r\n", "454 4.7.0 TLS not available\r\n", false,
       "EIdSMTPReplyError: TLS not available\r\n"},
      {"untrusted certificate", "250-mx\r\n250 STARTTLS\r\n", "220 go ahead\r\n", true,
       "EIdOSSLUnderlyingCryptoError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainSide::Received().clear();
    testing::TlsServerSettings tls_settings;
    tls_settings.identity = c.untrusted ? pki_.SelfSigned() : pki_.Server();
    // Captures c by reference; the server finishes within the same loop iteration, while c still
    // exists.
    tls_settings.plain_prelude = [&c](int fd) {
      PlainSide plain(fd);
      plain.Write("220 mx ESMTP\r\n");
      plain.ReadLine();
      plain.Write(c.ehlo_reply);
      // A 502 to EHLO makes the client send HELO, which gets a plain 250.
      if (std::string(c.ehlo_reply).starts_with("502")) {
        plain.ReadLine();
        plain.Write("250 mx\r\n");
      }
      // Without STARTTLS the client should just close, and no handshake follows.
      if (c.starttls_reply == nullptr) {
        plain.ReadUntilClosed();
        return false;
      }
      plain.ReadLine();
      plain.Write(c.starttls_reply);
      // Only the untrusted case returns true and goes on to a handshake.
      if (!c.untrusted) plain.ReadUntilClosed();
      return c.untrusted;
    };
    testing::TlsTestServer server(tls_settings);
    const SubmitOutcome outcome =
        Submit(StartTlsSettings(server.Port()), {"s@x", {"r@x"}}, *Message({"Hi"}));
    // Only the prefix is fixed; the TLS library's own text follows it.
    EXPECT_TRUE(outcome.failure.starts_with(c.failure)) << outcome.failure;
    // Every way of not getting TLS ends with 76.
    EXPECT_EQ(outcome.exit_status, 76);
    const auto& record = server.Finish();
    EXPECT_FALSE(record.handshake_done);
    // Nothing at all went over TLS, not even EHLO.
    EXPECT_EQ(record.received, "");
    std::string sent = "EHLO SmtpClient\r\n";
    if (std::string(c.ehlo_reply).starts_with("502")) sent += "HELO SmtpClient\r\n";
    if (c.starttls_reply != nullptr) sent += "STARTTLS\r\n";
    EXPECT_EQ(PlainSide::Received(), sent);
  }
}

TEST(ConfigureMailClientTest, ImplicitTlsOnlyForOneAndPort25Becomes465) {
  struct Case {
    const char* name;
    int32_t use_ssltls;
    int32_t use_starttls;
    uint16_t port;
    TIdUseTLS mode;
    uint16_t expected_port;
  };
  // Only use_ssltls 1 gives implicit TLS, and only then does port 25 become 465. Only use_starttls
  // 1 requires STARTTLS, which keeps any port, and with both set implicit TLS wins.
  const Case cases[] = {
      {"TLS on port 25", 1, 0, 25, utUseImplicitTLS, 465},
      {"TLS on port 587", 1, 0, 587, utUseImplicitTLS, 587},
      {"use_ssltls 2 is plain", 2, 0, 25, utNoTLSSupport, 25},
      {"plain on port 465", 0, 0, 465, utNoTLSSupport, 465},
      {"STARTTLS on port 587", 0, 1, 587, utUseRequireTLS, 587},
      {"STARTTLS keeps port 25", 0, 1, 25, utUseRequireTLS, 25},
      {"STARTTLS keeps port 465", 0, 1, 465, utUseRequireTLS, 465},
      {"use_starttls 2 is plain", 0, 2, 587, utNoTLSSupport, 587},
      {"implicit TLS wins over STARTTLS", 1, 1, 25, utUseImplicitTLS, 465},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdSMTP client;
    TIdSSLIOHandlerSocketOpenSSL tls;
    SubmissionSettings settings;
    settings.smtp_server = "mail.example.com";
    settings.smtp_port = c.port;
    settings.use_ssltls = c.use_ssltls;
    settings.use_starttls = c.use_starttls;
    // 1234 becomes both the connect and the read time-out. The TLS handler is attached, with the
    // same host, port and read time-out, only when some TLS mode is chosen.
    ConfigureMailClient(settings, 1234, &client, &tls);
    EXPECT_EQ(client.Host(), "mail.example.com");
    EXPECT_EQ(client.Port(), c.expected_port);
    EXPECT_EQ(client.HeloName(), "SmtpClient");
    EXPECT_EQ(client.ConnectTimeout(), 1234);
    EXPECT_EQ(client.ReadTimeout(), 1234);
    EXPECT_EQ(client.UseTLS(), c.mode);
    EXPECT_EQ(client.IOHandler(), c.mode != utNoTLSSupport ? &tls : nullptr);
    if (c.mode != utNoTLSSupport) {
      EXPECT_EQ(tls.Host(), "mail.example.com");
      EXPECT_EQ(tls.Port(), c.expected_port);
      EXPECT_EQ(tls.ReadTimeout(), 1234);
    }
  }
}

TEST_F(TransactionTest, SendsTheWholeDialogueOverImplicitTls) {
  testing::TestPki pki;
  // Set before the run so that the client trusts the test CA, and unset right after Submit.
  test::SetEnvironment("SSL_CERT_FILE", pki.CaCertFile().c_str());
  testing::TlsServerSettings tls_settings;
  tls_settings.identity = pki.Server();
  testing::TlsTestServer server(tls_settings, [](testing::TlsServerSession& s) {
    // Answers EHLO, auth LOGIN, the user name, the password, MAIL, RCPT and DATA in turn, one line
    // each.
    const char* const replies[] = {"250 mx", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
                                   "235 ok", "250 ok", "250 ok", "354 go"};
    s.Write("220 mx ESMTP\r\n");
    for (const char* reply : replies) {
      s.ReadLine();
      s.Write(std::string(reply) + "\r\n");
    }
    while (s.ReadLine() != ".\r\n") {
    }
    s.Write("250 queued\r\n");
    s.ReadLine();
    s.Write("250 ok\r\n");
    s.ReadLine();
    s.Write("221 bye\r\n");
    s.ReadLine();  // a second QUIT: the connection is still open
    s.Write("221 bye\r\n");
  });
  SubmissionSettings settings = Settings(server.Port(), 1);
  settings.smtp_server = "localhost";
  settings.use_ssltls = 1;
  const SubmitOutcome outcome = Submit(settings, {"s@x", {"r@x"}}, *Message(kLines));
  test::UnsetEnvironment("SSL_CERT_FILE");

  EXPECT_EQ(outcome.failure, "");
  const auto& record = server.Finish();
  EXPECT_TRUE(record.handshake_done);
  EXPECT_EQ(record.sni, "localhost");
  // The wire data is the same as in the clear, since dot-stuffing does not depend on TLS. The
  // transcript ends with two QUITs because the server kept the connection open after the first
  // 221.
  EXPECT_EQ(record.received,
            "EHLO SmtpClient\r\nauth LOGIN\r\ndXNlckBleGFtcGxlLmNvbQ==\r\nc2VjcmV0\r\n"
            "MAIL FROM: <s@x>\r\nRCPT TO: <r@x>\r\nDATA\r\n" + std::string(kWireData) +
                "RSET\r\nQUIT\r\nQUIT\r\n");
}

}  // namespace
}  // namespace brindleport
