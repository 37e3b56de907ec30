// The line transport against a scripted server over a real loopback socket.
#include "transport/io_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_system.h"
#include "tests/support/raises.h"
#include "transport/io_handler_stack.h"
#include "transport/socket_error.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;

// Expected texts of the graceful-close and read-timeout exceptions, shared by several tests below.
constexpr char kClosed[] = "接続が正常に閉じられました。";
constexpr char kTimedOut[] = "読み取りがタイム アウトしました。";

// A transport connected to its own scripted server. Script the server, then
// call Open().
class LineTransportTest : public ::testing::Test {
 protected:
  void Open() {
    // The server is started before the connect, so its listener is there. The 2000 ms read timeout
    // is long enough that only tests which lower it see timeouts.
    server_->Start();
    handler_.SetHost("127.0.0.1");
    handler_.SetPort(server_->Port());
    handler_.SetReadTimeout(2000);
    handler_.Open();
  }
  // Lets a close or reset by the server reach this side: the script must
  // have run to its end (a loaded machine may not have scheduled the server
  // thread yet), then the FIN or RST needs a moment on loopback.
  void Settle() {
    ASSERT_TRUE(server_->Finish()) << server_->Failure();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::unique_ptr<ScriptedSmtpServer> server_ = std::make_unique<ScriptedSmtpServer>();
  // Members are destroyed in reverse order, so the handler goes before the server it is connected
  // to.
  TIdIOHandlerStack handler_;
};

TEST_F(LineTransportTest, LinesEndAtLfWithAnOptionalCrBeforeIt) {
  server_->Send("a\r\nb\nc\rd\r\n\r\n").Pause(200);
  Open();
  EXPECT_EQ(handler_.ReadLn(), "a");
  EXPECT_EQ(handler_.ReadLn(), "b");
  EXPECT_EQ(handler_.ReadLn(), "c\rd");  // only a CR right before the LF goes
  EXPECT_EQ(handler_.ReadLn(), "");
  // A timeout also makes ReadLn return "", so ReadLnTimedout is what tells it apart from an empty
  // line; here the flag must stay false.
  EXPECT_FALSE(handler_.ReadLnTimedout());
}

TEST_F(LineTransportTest, LineSentOneByteAtATimeIsAssembled) {
  // The bytes arrive in separate sends, so ReadLn must keep reading up to the LF instead of
  // returning the first fragment.
  server_->SendBytewise("250 assembled\r\n").Pause(200);
  Open();
  EXPECT_EQ(handler_.ReadLn(), "250 assembled");
}

TEST_F(LineTransportTest, BytesAbove7FBecomeReplacementCharactersAndNulStays) {
  // The explicit length keeps the NUL: a, 0x80, 0xff, NUL, b, CR, LF is 7 bytes.
  server_->Send(std::string("a\x80\xff\0b\r\n", 7)).Pause(200);
  Open();
  // Each byte above 0x7F becomes U+FFFD, three bytes in UTF-8. The expected line is therefore 1 +
  // 3 + 3 + 1 + 1 = 9 bytes, with the NUL kept in place.
  EXPECT_EQ(handler_.ReadLn(), std::string("a\uFFFD\uFFFD\0b", 9));
}

// A CR counts toward the limit; only the LF is left out. 16384 x's plus CR is 16385 bytes before
// the LF and is rejected, while 16383 x's plus CR is exactly 16384 and passes.
TEST(LineLengthLimitTest, BytesBeforeTheLfAreLimitedTo16384) {
  struct Row {
    const char* name;
    size_t length;
    const char* ending;
    bool accepted;
  };
  const Row rows[] = {
      {"16383 and CR LF", 16383, "\r\n", true},
      {"16384 and LF", 16384, "\n", true},
      {"16384 and CR LF", 16384, "\r\n", false},
      {"16385 and LF", 16385, "\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSmtpServer server;
    const std::string line(row.length, 'x');
    // The pause keeps the connection open, so a rejected line is not followed by a close.
    server.Send(line + row.ending).Pause(300);
    server.Start();
    TIdIOHandlerStack handler;
    handler.SetHost("127.0.0.1");
    handler.SetPort(server.Port());
    handler.SetReadTimeout(2000);
    handler.Open();
    if (row.accepted) {
      EXPECT_EQ(handler.ReadLn(), line);
    } else {
      EXPECT_TRUE(Raises<EIdReadLnMaxLineLengthExceeded>(
          [&] { handler.ReadLn(); }, "EIdReadLnMaxLineLengthExceeded",
          "行の最大サイズを超えています。"));
      // The line stays buffered and the connection open.
      EXPECT_FALSE(handler.InputBuffer().empty());
      EXPECT_TRUE(handler.Connected());
    }
  }
}

TEST_F(LineTransportTest, ReadLnWaitSkipsBlankLinesAndTrims) {
  // Blank lines are skipped, including one holding only spaces and a tab and a bare LF. The line
  // finally returned is trimmed of the spaces around it.
  server_->Send("\r\n  \t\r\n\n  250 x  \r\n").Pause(200);
  Open();
  EXPECT_EQ(handler_.ReadLnWait(), "250 x");
}

TEST_F(LineTransportTest, ReadLnWaitGivesUpAfterItsCountOfBlankLines) {
  server_->Send("\r\n\r\n250 x\r\n").Pause(200);
  Open();
  // With a limit of 2, the two empty lines use up the attempts before "250 x" is reached.
  EXPECT_TRUE(Raises<EIdReadLnWaitMaxAttemptsExceeded>(
      [&] { handler_.ReadLnWait(2); }, "EIdReadLnWaitMaxAttemptsExceeded",
      "読み取り最大試行行数を超えています。"));
}

TEST_F(LineTransportTest, SilenceEndsInReadTimeoutAndLateDataStaysForTheNextRead) {
  // The server stays silent for 1000 ms, far longer than the 100 ms timeout set after Open.
  server_->Pause(1000).Send("250 late\r\n").Pause(200);
  Open();
  handler_.SetReadTimeout(100);
  const auto start = Clock::now();
  EXPECT_EQ(handler_.ReadLn(), "");
  EXPECT_TRUE(handler_.ReadLnTimedout());
  // On the same silence ReadLnWait raises EIdReadTimeout, where ReadLn returned "" with the flag
  // set.
  EXPECT_TRUE(Raises<EIdReadTimeout>([&] { handler_.ReadLnWait(); },
                                     "EIdReadTimeout", kTimedOut));
  // Both reads together ending well under 900 ms shows that neither waited for the late data.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(handler_.Connected());
  handler_.SetReadTimeout(2000);
  // The late line was not lost to the earlier timeouts; it is read once the timeout is long
  // enough.
  EXPECT_EQ(handler_.ReadLnWait(), "250 late");
}

TEST_F(LineTransportTest, EachByteWithinTheReadTimeoutKeepsTheReadGoing) {
  // The limit bounds each wait, not the whole line.
  server_->Send("2").Pause(120).Send("5").Pause(120).Send("0").Pause(120).Send(" ok\r\n");
  Open();
  handler_.SetReadTimeout(300);
  EXPECT_EQ(handler_.ReadLnWait(), "250 ok");
}

TEST_F(LineTransportTest, ExplicitTimeoutBoundsTheWholeRead) {
  server_->Send("2").Pause(100).Send("5").Pause(100).Send("0").Pause(100).Send(" ok\r\n");
  Open();
  // An explicit 150 ms limit covers the whole line: three 100 ms gaps add up past it even though
  // each one is shorter.
  EXPECT_EQ(handler_.ReadLn(150), "");
  EXPECT_TRUE(handler_.ReadLnTimedout());
}

TEST_F(LineTransportTest, CloseAfterTheLastLineLetsItBeReadThenRaises) {
  // Close follows the line with no pause, so the data and the close reach this side together.
  server_->Send("221 bye\r\n").Close();
  Open();
  Settle();
  // Unread data keeps the connection counted as connected.
  EXPECT_TRUE(handler_.Connected());
  EXPECT_EQ(handler_.ReadLn(), "221 bye");
  // Once the buffered line has been taken and the peer has closed, Connected turns false.
  EXPECT_FALSE(handler_.Connected());
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { handler_.ReadLn(); },
                                              "EIdConnClosedGracefully", kClosed));
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { handler_.WriteLn("QUIT"); },
                                              "EIdConnClosedGracefully", kClosed));
  // Meeting the close also released the socket.
  EXPECT_EQ(handler_.SocketHandle(), kInvalidSocket);
}

TEST_F(LineTransportTest, UnterminatedDataBeforeACloseIsLost) {
  server_->Send("250 no end").Close();
  Open();
  // Data without an LF is not handed back as a line when the peer closes; ReadLn raises instead.
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { handler_.ReadLn(); },
                                              "EIdConnClosedGracefully", kClosed));
}

TEST_F(LineTransportTest, ResetWhileWaitingRaisesSocketError10054AndCloses) {
  if (test::RunningOnWine()) {
    GTEST_SKIP() << "Wine: once select has seen the reset, recv returns 0 (a graceful close) "
                    "where Windows returns WSAECONNRESET (10054)";
  }
  // The pause lets ReadLn start waiting before the reset arrives.
  server_->Pause(100).Reset();
  Open();
  std::optional<EIdSocketError> error;
  EXPECT_TRUE(Raises<EIdSocketError>(
      [&] { handler_.ReadLn(); }, "EIdSocketError",
      "Socket エラー # 10054\r\nピアにより接続がリセットされました。", &error));
  EXPECT_EQ(error->LastError(), 10054);
  EXPECT_EQ(handler_.SocketHandle(), kInvalidSocket);
  EXPECT_FALSE(handler_.Connected());
  // The reset closed the socket, so a later read reports a graceful close, not the reset again.
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { handler_.ReadLn(); },
                                              "EIdConnClosedGracefully", kClosed));
}

TEST_F(LineTransportTest, WriteAfterResetRaisesSocketErrorAndCloses) {
  server_->Reset();
  Open();
  // Settle makes sure the reset has arrived before the write, so the write itself meets it.
  Settle();
  std::optional<EIdSocketError> error;
  EXPECT_TRUE(Raises<EIdSocketError>(
      [&] { handler_.WriteLn("NOOP"); }, "EIdSocketError",
      "Socket エラー # 10054\r\nピアにより接続がリセットされました。", &error));
  EXPECT_EQ(handler_.SocketHandle(), kInvalidSocket);
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { handler_.WriteLn("NOOP"); },
                                              "EIdConnClosedGracefully", kClosed));
}

TEST_F(LineTransportTest, WriteLnSendsSevenBitTextWriteSendsBytesUnchanged) {
  server_->ReadUntil("end\r\n");
  Open();
  handler_.WriteLn("MAIL FROM: <caf\u00e9@x> \U0001F600");
  handler_.Write("caf\xc3\xa9 \x80\r\n");
  handler_.WriteLn("end");
  ASSERT_TRUE(server_->Finish()) << server_->Failure();
  // WriteLn sends each character outside 7-bit as "?", one for é and two for the emoji, and
  // appends CR LF. Write passes its bytes through as they are, including the UTF-8 pair and 0x80.
  EXPECT_EQ(server_->Received(),
            "MAIL FROM: <caf?@x> ??\r\ncaf\xc3\xa9 \x80\r\nend\r\n");
}

TEST_F(LineTransportTest, SendToAPeerThatStopsReadingEndsAfterTheReadTimeout) {
  server_->Pause(3000);
  Open();
  handler_.SetReadTimeout(200);
  // 64 << 20 is 67,108,864 bytes, more than the socket buffers can take while the server is not
  // reading. The send therefore blocks until the 200 ms read timeout ends it.
  const std::string block(64 << 20, 'x');
  std::optional<EIdSocketError> error;
  EXPECT_TRUE(Raises<EIdSocketError>([&] { handler_.Write(block); },
                                     "EIdSocketError",
                                     "Socket エラー # 10060\r\n接続がタイムアウトしました。",
                                     &error));
  // Unlike a reset, this send timeout leaves the socket open.
  EXPECT_NE(handler_.SocketHandle(), kInvalidSocket);  // stays open
}

TEST(LineTransportStateTest, NeverOpenedTransportIsNotConnectedAndCannotWrite) {
  TIdIOHandlerStack handler;
  EXPECT_FALSE(handler.Connected());
  // A transport that was never opened raises the same graceful-close exception on write as a
  // closed one.
  EXPECT_TRUE(Raises<EIdConnClosedGracefully>([&] { handler.WriteLn("x"); },
                                              "EIdConnClosedGracefully", kClosed));
  // Closing without ever opening, and closing twice, must not raise.
  handler.Close();
  handler.Close();
}

TEST(LineTransportStateTest, DestinationJoinsAndSplitsHostAndPort) {
  struct Row {
    const char* input;
    const char* host;
    int port;
  };
  // The text is split at the last colon, so "::1:465" keeps "::1" as the host. The port is
  // trimmed, and becomes 0 when it is empty or not a number. Text without a colon leaves host and
  // port as they were set.
  const Row rows[] = {
      {"mail.example.com:587", "mail.example.com", 587},
      {"mail.example.com: 25 ", "mail.example.com", 25},
      {"::1:465", "::1", 465},
      {"host:abc", "host", 0},
      {"host:", "host", 0},
      {"no-colon", "before", 9},  // changes nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    TIdIOHandlerStack handler;
    handler.SetHost("before");
    handler.SetPort(9);
    handler.SetDestination(row.input);
    EXPECT_EQ(handler.Host(), row.host);
    EXPECT_EQ(handler.Port(), row.port);
  }
  TIdIOHandlerStack handler;
  handler.SetHost("h");
  // Destination leaves out ":port" before a port is set and adds it once one is.
  EXPECT_EQ(handler.Destination(), "h");
  handler.SetPort(25);
  EXPECT_EQ(handler.Destination(), "h:25");
}

}  // namespace
}  // namespace brindleport
