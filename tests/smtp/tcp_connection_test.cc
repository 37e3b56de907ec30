// The command exchange against a scripted server over loopback.
#include "smtp/tcp_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "smtp/smtp_client.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_system.h"
#include "tests/support/raises.h"
#include "transport/socket_error.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// An SMTP client whose transport is opened directly, without the greeting,
// so each test scripts only the exchange it is about.
class ExchangeTest : public ::testing::Test {
 protected:
  // The fixture's tests script server_ before calling Open, so the script is in place before the
  // connection exists. Start must come before Port, and every client setting must be made before
  // handler_.Open connects.
  void Open() {
    server_.Start();
    client_.SetHost("127.0.0.1");
    client_.SetPort(server_.Port());
    // The two-second read time-out outlasts every Pause in the fixture's scripts, so only the
    // tests that lower it expect a time-out.
    client_.SetReadTimeout(2000);
    client_.SetIOHandler(&handler_);
    handler_.Open();
  }

  ScriptedSmtpServer server_;
  TIdIOHandlerStack handler_;
  TIdSMTP client_;
};

// With no IO handler set, both writing a command and reading a reply raise the not-connected
// error, and Connected stays false afterwards.
TEST(ExchangeWithoutTransportTest, RaisesNotConnected) {
  TIdSMTP client;
  EXPECT_TRUE(Raises<EIdNotConnected>([&] { client.SendCmd("NOOP"); },
                                      "EIdNotConnected", "接続されていません"));
  EXPECT_TRUE(Raises<EIdNotConnected>([&] { client.GetResponse(); },
                                      "EIdNotConnected", "接続されていません"));
  EXPECT_FALSE(client.Connected());
}

TEST_F(ExchangeTest, ListFormReturnsTheAcceptedCodeOrRaisesTheReply) {
  server_.Expect("RCPT TO: <a@x>").Send("251 forwarded\r\n")
      .Expect("RCPT TO: <b@x>").Send("550-5.1.1 no such user\r\n550 5.1.1 b@x\r\n")
      .Pause(200);
  Open();
  // The list form returns the code actually received (251 here), not the first accepted one.
  EXPECT_EQ(client_.SendCmd("RCPT TO: <a@x>", {250, 251}), 251);
  std::optional<EIdSMTPReplyError> error;
  // The exception text is each reply line with its code and enhanced code removed, every line
  // ending in CRLF: "no such user\r\nb@x\r\n".
  EXPECT_TRUE(Raises<EIdSMTPReplyError>(
      [&] { client_.SendCmd("RCPT TO: <b@x>", {250, 251}); }, "EIdSMTPReplyError",
      "no such user\r\nb@x\r\n", &error));
  EXPECT_EQ(error->ErrorCode(), 550);
  EXPECT_EQ(error->EnhancedCode().ReplyAsStr(), "5.1.1");
  // The failed reply is still stored in LastCmdResult before the exception is raised.
  EXPECT_EQ(client_.LastCmdResult().Code(), "550");
  EXPECT_TRUE(client_.Connected());
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

TEST_F(ExchangeTest, SingleCodeFormAcceptsOneCodeOrAnyWhenNegative) {
  // SendCmd with no expected code accepts any reply, so 421 is returned and not raised. With 354
  // expected, 503 raises.
  server_.Expect("NOOP").Send("421 busy\r\n").Expect("DATA").Send("503 order\r\n");
  Open();
  EXPECT_EQ(client_.SendCmd("NOOP"), 421);
  std::optional<EIdSMTPReplyError> error;
  EXPECT_TRUE(Raises<EIdSMTPReplyError>([&] { client_.SendCmd("DATA", 354); },
                                        "EIdSMTPReplyError", "order\r\n", &error));
  EXPECT_EQ(error->ErrorCode(), 503);
}

TEST_F(ExchangeTest, RepliesAreFramedWhateverTheirPacketsLookLike) {
  server_.Expect("A")
      .SendBytewise("250-split\r\n250 into bytes\r\n")
      .Expect("B")
      .Send("250 first\r\n250 second\r\n")  // two replies, one packet
      .Expect("D")
      .Send("\r\n  \r\n250-blank\n\r\n250 lines\n");
  Open();
  client_.SendCmd("A", 250);
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"split", "into bytes"}));
  client_.SendCmd("B", 250);
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"first"}));
  // The second reply came in the same packet and stays buffered, so GetResponse reads it without
  // sending anything.
  client_.GetResponse(250);
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"second"}));
  client_.SendCmd("D", 250);
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"blank", "lines"}));
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

TEST_F(ExchangeTest, CommandGoesOutSevenBitAndReplyBytesBecomeReplacements) {
  // The server expects '?' where the command had a non-ASCII character. The two high bytes in the
  // reply each become U+FFFD.
  server_.Expect("MAIL FROM: <j?rg@x>").Send("250 ok f\xc3\xbcr\r\n");
  Open();
  client_.SendCmd("MAIL FROM: <j\u00f6rg@x>", 250);
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"ok f\uFFFD\uFFFDr"}));
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

// The client sleeps 600 ms before group.Send, while the server requires 300 ms of silence. A
// command leaving early would break that silence.
TEST_F(ExchangeTest, AGroupGoesOutAtSendAndItsRepliesAreReadInOrder) {
  // The first command of the group must not leave before the group is sent.
  server_.ExpectSilence(300)
      .Expect("MAIL FROM: <a@x>").Expect("RCPT TO: <b@x>").Expect("DATA")
      .Send("250 sender\r\n550 5.1.1 no\r\n354 go\r\n")
      .Expect("NOOP").Send("250 noop\r\n");
  Open();
  {
    TIdCommandGroup group(client_);
    client_.WriteCmd("MAIL FROM: <a@x>");
    client_.WriteCmd("RCPT TO: <b@x>");
    // A raw write through the handler lands in the group's buffer between the two commands.
    handler_.Write("DATA\r\n");  // raw data joins the group too
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // All three lines leave together, and the server then answers all three at once.
    group.Send();
  }
  // Each GetResponse reads one buffered reply in order. The 550 raised for the second does not
  // stop the 354 from being read next.
  EXPECT_EQ(client_.GetResponse(250), 250);
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"sender"}));
  EXPECT_TRUE(Raises<EIdSMTPReplyError>([&] { client_.GetResponse({250, 251}); },
                                        "EIdSMTPReplyError", "no\r\n"));
  EXPECT_EQ(client_.GetResponse(354), 354);
  // After the group, commands go out one at a time again.
  EXPECT_EQ(client_.SendCmd("NOOP", 250), 250);
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

// The group is destroyed without Send, so DATA is discarded. The silence after NOOP and the
// Received check confirm it never arrives.
TEST_F(ExchangeTest, AGroupLeftUnsentDropsItsLines) {
  server_.Expect("NOOP").Send("250 ok\r\n").ExpectSilence(200);
  Open();
  {
    TIdCommandGroup group(client_);
    client_.WriteCmd("DATA");
  }
  EXPECT_EQ(client_.SendCmd("NOOP", 250), 250);
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
  EXPECT_EQ(server_.Received(), "NOOP\r\n");
}

TEST_F(ExchangeTest, AGroupPastTheWriteBufferGoesOutWholeAndInOrder) {
  // Each large write exceeds kWriteBufferThreshold by 100 bytes, which would trigger a flush
  // outside a group. The server must still receive everything in write order, as expected shows.
  const std::string large(TIdIOHandler::kWriteBufferThreshold + 100, 'x');
  const std::string expected = "A\r\n" + large + "middle" + large + "\r\nB\r\n";
  // The server reads until the "B" line before replying, so both replies follow the complete
  // group.
  server_.ReadUntil("B\r\n").Send("250 a\r\n250 b\r\n");
  Open();
  TIdCommandGroup group(client_);
  client_.WriteCmd("A");
  handler_.Write(large);
  handler_.Write("middle");
  handler_.Write(large + "\r\n");
  client_.WriteCmd("B");
  group.Send();
  EXPECT_EQ(client_.GetResponse(250), 250);
  EXPECT_EQ(client_.GetResponse(250), 250);
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
  EXPECT_EQ(server_.Received(), expected);
}

TEST_F(ExchangeTest, MalformedCodeClearsTheReplyAndLeavesTheConnectionOpen) {
  // In "250OK" the fourth character is neither a space nor a hyphen, so the code is malformed. The
  // error message quotes the first four characters, "250O".
  server_.Expect("NOOP").Send("250OK\r\n250 x\r\n").Expect("NOOP").Send("250 fine\r\n");
  Open();
  client_.LastCmdResult().SetFormattedReply({"220 before"});
  EXPECT_TRUE(Raises<EIdException>([&] { client_.SendCmd("NOOP"); }, "EIdException",
                                   "リプライ コードが不正です: 250O"));
  // A malformed code clears the stored reply, even though "220 before" was there beforehand.
  EXPECT_EQ(client_.LastCmdResult().Code(), "");
  EXPECT_EQ(client_.SendCmd("NOOP"), 250);
}

TEST_F(ExchangeTest, TimeOutKeepsThePreviousReplyAndTheLateReplyIsReadNext) {
  // Nothing resynchronises: the late reply answers the next command.
  server_.Expect("NOOP").Send("250-partial\r\n").Pause(800).Send("250 late\r\n")
      .Expect("RSET").Send("250 reset\r\n");
  Open();
  // 150 ms is shorter than the server's 800 ms pause, so the reply cannot complete in time.
  client_.SetReadTimeout(150);
  client_.LastCmdResult().SetFormattedReply({"220 before"});
  EXPECT_TRUE(Raises<EIdReadTimeout>([&] { client_.SendCmd("NOOP"); }, "EIdReadTimeout",
                                     "読み取りがタイム アウトしました。"));
  // Unlike a malformed code, a time-out leaves the earlier reply in place.
  EXPECT_EQ(client_.LastCmdResult().Code(), "220");
  client_.SetReadTimeout(2000);
  client_.SendCmd("RSET", 250);
  // The "250-partial" line read before the time-out is lost. The RSET command receives only the
  // late line.
  EXPECT_EQ(client_.LastCmdResult().Text(), (Lines{"late"}));
}

TEST_F(ExchangeTest, OverlongReplyLineRaises) {
  // The reply line is "250 " followed by 16380 characters, and it raises the maximum-line-length
  // error rather than being returned.
  server_.Expect("EHLO x").Send("250 " + std::string(16380, 'k') + "\r\n");
  Open();
  EXPECT_TRUE(Raises<EIdReadLnMaxLineLengthExceeded>(
      [&] { client_.SendCmd("EHLO x"); }, "EIdReadLnMaxLineLengthExceeded",
      "行の最大サイズを超えています。"));
}

TEST_F(ExchangeTest, PeerClosingAfterItsReplyFailsTheNextCommand) {
  // The server closes its end gracefully right after replying 221.
  server_.Expect("QUIT").Send("221 bye\r\n").Close();
  Open();
  EXPECT_EQ(client_.SendCmd("QUIT", 221), 221);
  // The close must have happened before the next command, or the command
  // would meet a reset instead.
  ASSERT_TRUE(server_.Finish()) << server_.Failure();
  // This short sleep gives the close time to reach the client before the next command is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { client_.SendCmd("NOOP"); },
                                              "EIdConnClosedGracefully",
                                              "接続が正常に閉じられました。"));
}

TEST_F(ExchangeTest, ResetWhileAwaitingTheReplyRaisesSocketError) {
  if (test::RunningOnWine()) {
    GTEST_SKIP() << "Wine: once select has seen the reset, recv returns 0 (a graceful close) "
                    "where Windows returns WSAECONNRESET (10054)";
  }
  // The server aborts the connection as soon as DATA arrives, instead of replying.
  server_.Expect("DATA").Reset();
  Open();
  std::optional<EIdSocketError> error;
  EXPECT_TRUE(Raises<EIdSocketError>([&] { client_.SendCmd("DATA", 354); },
                                     "EIdSocketError",
                                     "Socket エラー # 10054\r\nピアにより接続がリセットされました。",
                                     &error));
  // The socket error carries the system code, and the client is left disconnected.
  EXPECT_EQ(error->LastError(), 10054);
  EXPECT_FALSE(client_.Connected());
}

// The read time-out bounds the whole reply, so a server cannot stretch it
// by sending a little just inside each wait; the time-out in force when the
// reply is awaited is the one that counts.
TEST_F(ExchangeTest, ReplyMustBeCompleteWithinTheReadTimeout) {
  // Twelve pieces 80 ms apart add up to 960 ms before "250 end". That is over a 300 ms time-out
  // but well under 4000 ms.
  const auto trickle = [](ScriptedSmtpServer& server, const std::string& piece) {
    for (int i = 0; i < 12; ++i) server.Send(piece).Pause(80);
    server.Send("250 end\r\n");
  };
  const struct {
    const char* name;
    std::function<void(ScriptedSmtpServer&)> script;
    int read_timeout_ms;
    bool completes;
  } rows[] = {
      {"greeting one byte at a time",
       [](ScriptedSmtpServer& s) { s.SendBytewise("220 slowly, slowly\r\n", 60); }, 300, false},
      {"blank lines", [&](ScriptedSmtpServer& s) { trickle(s, "\r\n"); }, 300, false},
      {"blank continuation lines", [&](ScriptedSmtpServer& s) { trickle(s, "250-\r\n"); }, 300,
       false},
      {"continuation lines", [&](ScriptedSmtpServer& s) { trickle(s, "250-more\r\n"); }, 300,
       false},
      {"the same within a longer time-out", [&](ScriptedSmtpServer& s) { trickle(s, "250-\r\n"); },
       4000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row builds its own server and client, because the script differs per row and the
    // fixture's server starts only once.
    ScriptedSmtpServer server;
    row.script(server);
    server.Start();
    TIdIOHandlerStack handler;
    TIdSMTP client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetReadTimeout(row.read_timeout_ms);
    client.SetIOHandler(&handler);
    handler.Open();
    const auto start = Clock::now();
    if (row.completes) {
      EXPECT_EQ(client.GetResponse(), 250);
    } else {
      EXPECT_TRUE(Raises<EIdReadTimeout>([&] { client.GetResponse(); }, "EIdReadTimeout",
                                         "読み取りがタイム アウトしました。"));
      const auto waited = Clock::now() - start;
      // The wait must land within 20 ms below and 250 ms above the configured time-out. Resetting
      // the clock on each piece would push it out towards 960 ms.
      EXPECT_GE(waited, std::chrono::milliseconds(row.read_timeout_ms - 20));
      EXPECT_LT(waited, std::chrono::milliseconds(row.read_timeout_ms + 250));
    }
    // The handler is closed before the server goes out of scope at the end of the iteration.
    handler.Close();
  }
}

// A peer that never ends its reply cannot hold the client: continuation
// lines or blank lines past the reply bound end the exchange.
TEST_F(ExchangeTest, EndlessRepliesEndAtTheReplyBound) {
  std::string continuation;
  std::string blanks;
  // Each run holds kMaxReplyLines lines and is followed by "250 end", one line more than the bound
  // allows.
  for (size_t i = 0; i < TIdTCPConnection::kMaxReplyLines; ++i) {
    continuation += "250-more\r\n";
    blanks += "\r\n";
  }
  // Pause(1000) keeps the connection open while each round drains what remains.
  server_.Send(continuation + "250 end\r\n").Send(blanks + "250 end\r\n")
      .Pause(1000);
  Open();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Both rounds raise the max-attempts error: the first for continuation lines, the second for
    // blank lines.
    EXPECT_TRUE(Raises<EIdReadLnWaitMaxAttemptsExceeded>(
        [&] { client_.GetResponse(); }, "EIdReadLnWaitMaxAttemptsExceeded",
        "読み取り最大試行行数を超えています。"));
    // Drain the rest of the over-long reply before the next round.
    while (client_.IOHandler()->ReadLn() != "250 end") {
    }
  }
}

// Garbage of every kind (NUL, high bytes, lone CRs, endless continuation
// lines, long runs without LF) only ever ends in an engine failure.
TEST(ExchangeGarbageTest, GarbageEndsInAFailureWithinTheTimeOuts) {
  // The fixed seed makes every run produce the same garbage.
  std::mt19937 random(20240607);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string garbage;
    // Each round sends between 1 and 40000 bytes.
    const size_t length = 1 + random() % 40000;
    for (size_t i = 0; i < length; ++i) {
      // One pick in eight is LF and one is '-'. The rest are random bytes, which can themselves be
      // LF or '-'.
      const unsigned pick = random() % 8;
      garbage += pick == 0 ? '\n' : pick == 1 ? '-' : static_cast<char>(random() % 256);
    }
    ScriptedSmtpServer server;
    // Even rounds hold the connection for 300 ms, past the 200 ms read time-out, before closing.
    // Odd rounds close at once. Each round therefore ends in either a time-out or a closed
    // connection.
    server.Send(garbage).Pause(round % 2 ? 0 : 300).Close();
    server.Start();
    TIdIOHandlerStack handler;
    TIdSMTP client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetReadTimeout(200);
    client.SetIOHandler(&handler);
    handler.Open();
    const auto start = Clock::now();
    bool failed = false;
    // The cap on replies keeps the loop finite if the reading of replies never failed.
    for (int reply = 0; reply < 100000 && !failed; ++reply) {
      try {
        client.GetResponse();
      } catch (const EIdException&) {
        failed = true;
      }
    }
    EXPECT_TRUE(failed);
    // The whole round, including its failure, must finish within three seconds.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace brindleport
