// The SMTP session: settings, TLS mode and ports, Connect with its greeting,
// Disconnect with its QUIT notification, and release order.
#include "smtp/smtp_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_smtp_server.h"
#include "tests/support/raises.h"
#include "transport/socket_error.h"
#include "transport/ssl_io_handler_base.h"

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

// A TLS-capable transport as the session layer sees it; it records the
// PassThrough it was opened with and otherwise behaves as plain TCP.
class FakeTlsHandler : public TIdSSLIOHandlerSocketBase {
 public:
  // ConnectClient sets this when the transport is opened. It starts true, so false shows both that
  // ConnectClient ran and that pass-through was already off at that moment.
  bool pass_through_at_open = true;

 protected:
  // The connect step is overridden only to record the flag.
  void ConnectClient() override { pass_through_at_open = PassThrough(); }
};

// A client pointed at a scripted server with short time-outs.
class SessionTest : public ::testing::Test {
 protected:
  // The one-second limits keep a stuck script from hanging the test. The HELO name fixes the EHLO
  // and HELO lines that the scripts expect.
  void SetUp() override {
    client_->SetHost("127.0.0.1");
    client_->SetPort(server_.Port());
    client_->SetConnectTimeout(1000);
    client_->SetReadTimeout(1000);
    client_->SetHeloName("SmtpClient");
  }
  // Scripts a greeting and a one-line EHLO answer.
  ScriptedSmtpServer& Greeted() {
    return server_.Send("220 ready\r\n").Expect("EHLO SmtpClient").Send("250 hi\r\n");
  }

  ScriptedSmtpServer server_;
  // The client is held through a pointer so a test can destroy it mid-session and check what the
  // server received.
  std::unique_ptr<TIdSMTP> client_ = std::make_unique<TIdSMTP>();
};

// A new client has no transport; later tests rely on this to tell that Connect created a managed
// one.
TEST(SmtpSettingsTest, NewClientDefaults) {
  TIdSMTP client;
  EXPECT_EQ(client.Port(), 25);
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  EXPECT_TRUE(client.UseEhlo());
  EXPECT_FALSE(client.PipeLine());
  EXPECT_EQ(client.HeloName(), "");
  EXPECT_EQ(client.ConnectTimeout(), 0);
  EXPECT_EQ(client.ReadTimeout(), -1);
  EXPECT_EQ(client.IOHandler(), nullptr);
  EXPECT_FALSE(client.Connected());
}

// Turning implicit TLS on moves port 25 to 465, and turning it off moves 465 back to 25, on both
// the client and the transport. The move happens only on a change of mode and only from those
// exact ports, so 587, or a repeated setting, leaves the port as it is.
TEST(SmtpSettingsTest, ImplicitTlsMovesPort25To465AndBack) {
  FakeTlsHandler tls;
  TIdSMTP client;
  client.SetIOHandler(&tls);
  client.SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client.Port(), 465);
  EXPECT_EQ(tls.Port(), 465);
  client.SetPort(25);
  client.SetUseTLS(utUseImplicitTLS);  // same mode: port untouched
  EXPECT_EQ(client.Port(), 25);
  client.SetPort(465);
  client.SetUseTLS(utNoTLSSupport);
  EXPECT_EQ(client.Port(), 25);
  EXPECT_EQ(tls.Port(), 25);
  client.SetPort(587);
  client.SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client.Port(), 587);
}

// Without a TLS-capable transport, whether none or a plain one, the mode change throws, and the
// mode and port stay as they were.
TEST(SmtpSettingsTest, TlsModeNeedsATlsTransport) {
  TIdIOHandlerStack plain;
  TIdSMTP client;
  for (TIdIOHandlerStack* handler : {static_cast<TIdIOHandlerStack*>(nullptr), &plain}) {
    SCOPED_TRACE(handler ? "plain transport" : "no transport");
    client.SetIOHandler(handler);
    EXPECT_TRUE(Raises<EIdTLSClientSSLIOHandlerRequred>(
        [&] { client.SetUseTLS(utUseImplicitTLS); }, "EIdTLSClientSSLIOHandlerRequred",
        "この設定には SSL IOHandler が必要です"));
    EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
    EXPECT_EQ(client.Port(), 25);
  }
}

// Attaching a plain transport ends implicit TLS and applies the move from 465 to 25, which also
// reaches the new transport.
TEST(SmtpSettingsTest, AttachingAPlainTransportEndsTheTlsMode) {
  FakeTlsHandler tls;
  TIdIOHandlerStack plain;
  TIdSMTP client;
  client.SetIOHandler(&tls);
  client.SetUseTLS(utUseImplicitTLS);
  client.SetIOHandler(&plain);
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client.Port(), 25);
  EXPECT_EQ(plain.Port(), 25);
}

// Turning pipelining on turns EHLO back on. Turning EHLO off ends explicit TLS and pipelining, so
// the settings never leave either of them on without EHLO.
TEST(SmtpSettingsTest, EhloAndPipelineSettingsFollowEachOther) {
  FakeTlsHandler tls;
  TIdSMTP client;
  client.SetIOHandler(&tls);
  client.SetUseEhlo(false);
  client.SetPipeLine(true);
  EXPECT_TRUE(client.UseEhlo());
  client.SetUseTLS(utUseExplicitTLS);
  client.SetUseEhlo(false);
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  EXPECT_FALSE(client.PipeLine());
}

// Host and port are checked before any transport is made: after both failures there is no
// IOHandler and the server has accepted nothing.
TEST_F(SessionTest, MissingHostOrPortFailsBeforeAnySocket) {
  client_->SetHost("");
  EXPECT_TRUE(Raises<EIdHostRequired>([&] { client_->Connect(); }, "EIdHostRequired",
                                      "A Host is required"));
  client_->SetHost("127.0.0.1");
  client_->SetPort(0);
  EXPECT_TRUE(Raises<EIdPortRequired>([&] { client_->Connect(); }, "EIdPortRequired",
                                      "A Port is required"));
  EXPECT_EQ(client_->IOHandler(), nullptr);
  EXPECT_EQ(server_.Accepted(), 0);
}

// The first EHLO line is the server's name and is left out of Capabilities. ExpectSilence checks
// that the client sends nothing after EHLO, and ManagedIOHandler shows that Connect created its
// own transport.
TEST_F(SessionTest, EhloFillsCapabilitiesWithoutTheServerNameLine) {
  server_.Send("220 mx ESMTP\r\n")
      .Expect("EHLO SmtpClient")
      .Send("250-mx.example\r\n250-PIPELINING\r\n250 STARTTLS\r\n")
      .ExpectSilence(100);
  server_.Start();
  client_->Connect();
  EXPECT_TRUE(client_->Connected());
  EXPECT_TRUE(client_->ManagedIOHandler());
  EXPECT_EQ(client_->Capabilities(), (Lines{"PIPELINING", "STARTTLS"}));
  EXPECT_TRUE(client_->SupportsTLS());
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
  EXPECT_EQ(server_.Received(), "EHLO SmtpClient\r\n");
}

// The refused EHLO is retried as HELO. HELO gives no keyword lines, so the capabilities are empty
// and TLS is not offered.
TEST_F(SessionTest, RefusedEhloFallsBackToHelo) {
  server_.Send("220 ready\r\n")
      .Expect("EHLO SmtpClient").Send("502 not implemented\r\n")
      .Expect("HELO SmtpClient").Send("250 hello\r\n")
      .ExpectSilence(100);
  server_.Start();
  client_->Connect();
  EXPECT_TRUE(client_->Capabilities().empty());
  EXPECT_FALSE(client_->SupportsTLS());
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

// For each of these greeting failures, the client must close the socket without sending QUIT: an
// error greeting, a refused HELO after a refused EHLO, a read time-out, or a close before the
// greeting. The transport ends up closed but stays attached.
TEST_F(SessionTest, GreetingFailuresCloseTheTransportAndSendNothingMore) {
  struct Row {
    const char* name;
    std::function<void(ScriptedSmtpServer&)> script;
    std::function<::testing::AssertionResult(TIdSMTP&)> check;
  };
  const Row rows[] = {
      {"554 greeting",
       [](ScriptedSmtpServer& s) { s.Send("554 go away\r\n").ExpectClientClose(); },
       [](TIdSMTP& c) {
         return Raises<EIdSMTPReplyError>([&] { c.Connect(); }, "EIdSMTPReplyError",
                                          "go away\r\n");
       }},
      {"HELO refused",
       [](ScriptedSmtpServer& s) {
         s.Send("220 ready\r\n").Expect("EHLO SmtpClient").Send("500 what\r\n")
             .Expect("HELO SmtpClient").Send("501 bad name\r\n").ExpectClientClose();
       },
       [](TIdSMTP& c) {
         return Raises<EIdSMTPReplyError>([&] { c.Connect(); }, "EIdSMTPReplyError",
                                          "bad name\r\n");
       }},
      {"silent server",
       [](ScriptedSmtpServer& s) { s.ExpectClientClose(); },
       [](TIdSMTP& c) {
         // The time-out is shorter than the fixture's 1000 ms so the silent-server row fails
         // quickly.
         c.SetReadTimeout(150);
         return Raises<EIdReadTimeout>([&] { c.Connect(); }, "EIdReadTimeout",
                                       "読み取りがタイム アウトしました。");
       }},
      {"closed before greeting",
       [](ScriptedSmtpServer& s) { s.Close(); },
       [](TIdSMTP& c) {
         return Raises<EIdConnClosedGracefully>([&] { c.Connect(); },
                                                "EIdConnClosedGracefully",
                                                "接続が正常に閉じられました。");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh server and client, so no state carries over from a failed session.
    ScriptedSmtpServer server;
    row.script(server);
    server.Start();
    TIdSMTP client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetReadTimeout(1000);
    client.SetHeloName("SmtpClient");
    EXPECT_TRUE(row.check(client));
    EXPECT_FALSE(client.IOHandler()->Opened());
    EXPECT_TRUE(client.ManagedIOHandler());  // kept for the next Connect
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

// The unused port refuses the connection with socket error 10061, and the transport Connect made
// is released. The next Connect then creates a new one against the scripted server.
TEST_F(SessionTest, FailedOpenReleasesTheManagedTransport) {
  client_->SetPort(UnusedLoopbackPort());
  std::optional<EIdSocketError> error;
  EXPECT_TRUE(Raises<EIdSocketError>([&] { client_->Connect(); }, "EIdSocketError",
                                     "Socket エラー # 10061\r\n接続が拒否されました。",
                                     &error));
  EXPECT_EQ(client_->IOHandler(), nullptr);
  // The next attempt makes a fresh transport.
  client_->SetPort(server_.Port());
  Greeted().Pause(200);
  server_.Start();
  client_->Connect();
  EXPECT_TRUE(client_->Connected());
}

// Against the listener, the connect step fails at the 200 ms limit. A name under .invalid never
// resolves and gives a socket error. In both cases no transport is left.
TEST_F(SessionTest, ConnectTimeLimitAndUnknownHostAreReported) {
  UnresponsiveListener listener;
  client_->SetPort(listener.Port());
  client_->SetConnectTimeout(200);
  EXPECT_TRUE(Raises<EIdConnectTimeout>([&] { client_->Connect(); }, "EIdConnectTimeout",
                                        "接続がタイムアウトしました。"));
  client_->SetHost("no-such-host.invalid");
  EXPECT_THROW(client_->Connect(), EIdSocketError);
  EXPECT_EQ(client_->IOHandler(), nullptr);
}

// An attached TLS transport is opened with pass-through already off for implicit TLS. After a
// failed Connect it stays attached, unlike a managed transport, and its socket is closed.
TEST_F(SessionTest, AttachedTlsTransportOpensOutOfPassThroughAndStaysAfterFailure) {
  FakeTlsHandler tls;
  client_->SetIOHandler(&tls);
  client_->SetUseTLS(utUseImplicitTLS);
  client_->SetPort(server_.Port());  // the test server stands in for port 465
  Greeted();
  server_.Start();
  client_->Connect();
  EXPECT_FALSE(tls.pass_through_at_open);
  // Passing false disconnects without QUIT, so the script needs no QUIT step.
  client_->Disconnect(false);

  client_->SetPort(UnusedLoopbackPort());
  EXPECT_THROW(client_->Connect(), EIdSocketError);
  EXPECT_EQ(client_->IOHandler(), &tls);
  EXPECT_EQ(tls.SocketHandle(), kInvalidSocket);
}

// While connected, a second Connect and a TLS mode change both throw. ExpectSilence confirms that
// nothing was sent.
TEST_F(SessionTest, ConnectWhileConnectedRaises) {
  Greeted().ExpectSilence(100);
  server_.Start();
  client_->Connect();
  EXPECT_TRUE(Raises<EIdAlreadyConnected>([&] { client_->Connect(); },
                                          "EIdAlreadyConnected", "すでに接続されています。"));
  EXPECT_TRUE(Raises<EIdTLSClientCanNotSetWhileConnected>(
      [&] { client_->SetUseTLS(utNoTLSSupport); }, "EIdTLSClientCanNotSetWhileConnected",
      "クライアントが接続している間は、この値を設定できません。"));
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

// After the server answers QUIT and closes, Disconnect sends no second QUIT, so the received bytes
// end with the first one.
TEST_F(SessionTest, DisconnectAfterAnsweredQuitAndCloseSendsNothingMore) {
  Greeted().Expect("QUIT").Send("221 bye\r\n").Close();
  server_.Start();
  client_->Connect();
  client_->SendCmd("QUIT", 221);
  ASSERT_TRUE(server_.Finish()) << server_.Failure();
  client_->Disconnect();
  EXPECT_FALSE(client_->IOHandler()->Opened());
  EXPECT_EQ(server_.Received(), "EHLO SmtpClient\r\nQUIT\r\n");
}

// The connection stays open after the answered QUIT, so Disconnect sends QUIT again. It must not
// throw whatever follows, whether a reply, a close, a reset, unreadable bytes, or nothing within
// the 150 ms read time-out.
TEST(SessionDisconnectTest, SecondQuitEndsQuietlyWhateverTheServerDoes) {
  struct Row {
    const char* name;
    std::function<void(ScriptedSmtpServer&)> answer;
  };
  const Row rows[] = {
      {"221", [](ScriptedSmtpServer& s) { s.Send("221 bye\r\n"); }},
      {"500", [](ScriptedSmtpServer& s) { s.Send("500 again?\r\n"); }},
      {"close", [](ScriptedSmtpServer& s) { s.Close(); }},
      {"reset", [](ScriptedSmtpServer& s) { s.Reset(); }},
      {"garbage", [](ScriptedSmtpServer& s) { s.Send(std::string("\0\xff\r\n", 4)); }},
      {"silence", [](ScriptedSmtpServer& s) { s.ExpectClientClose(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSmtpServer server;
    server.Send("220 ready\r\n").Expect("EHLO SmtpClient").Send("250 hi\r\n")
        .Expect("QUIT").Send("221 bye\r\n")
        .Expect("QUIT");  // the connection is still open: a second QUIT
    row.answer(server);
    server.Start();
    TIdSMTP client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    // The short read time-out bounds how long the silence row waits.
    client.SetReadTimeout(150);
    client.SetHeloName("SmtpClient");
    client.Connect();
    client.SendCmd("QUIT", 221);
    EXPECT_NO_THROW(client.Disconnect());
    EXPECT_FALSE(client.IOHandler()->Opened());
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

// Disconnect does nothing and throws nothing when the client has no transport or an unopened one.
TEST(SessionDisconnectTest, NeverConnectedClientDisconnectsQuietly) {
  TIdSMTP client;
  EXPECT_NO_THROW(client.Disconnect());
  TIdIOHandlerStack handler;
  client.SetIOHandler(&handler);
  EXPECT_NO_THROW(client.Disconnect());
}

// Disconnect(false) closes the socket without QUIT and keeps the managed transport attached.
TEST_F(SessionTest, DisconnectWithoutNotificationSendsNothing) {
  Greeted().ExpectClientClose();
  server_.Start();
  client_->Connect();
  client_->Disconnect(false);
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
  EXPECT_EQ(server_.Received(), "EHLO SmtpClient\r\n");
  EXPECT_NE(client_->IOHandler(), nullptr);  // stays attached
}

// Destroying a connected client closes the connection without sending QUIT.
TEST_F(SessionTest, ReleasingAClientWithAnOpenSessionCutsItSilently) {
  Greeted().ExpectClientClose();
  server_.Start();
  client_->Connect();
  client_.reset();
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
  EXPECT_EQ(server_.Received(), "EHLO SmtpClient\r\n");
}

// Destroying an attached transport while connected detaches it from the client, which then reports
// not connected. The client can then be released on its own.
TEST_F(SessionTest, ReleasingTheTlsTransportFirstClosesAndDetaches) {
  auto tls = std::make_unique<FakeTlsHandler>();
  client_->SetIOHandler(tls.get());
  Greeted().ExpectClientClose();
  server_.Start();
  client_->Connect();
  tls.reset();
  EXPECT_EQ(client_->IOHandler(), nullptr);
  EXPECT_FALSE(client_->ManagedIOHandler());
  EXPECT_FALSE(client_->Connected());
  client_.reset();
  EXPECT_TRUE(server_.Finish()) << server_.Failure();
}

// Attaching another transport releases the one Connect created and copies the host, port and read
// time-out onto the new one.
TEST_F(SessionTest, ReplacingAManagedTransportReleasesIt) {
  Greeted();
  server_.Start();
  client_->Connect();
  ASSERT_TRUE(client_->ManagedIOHandler());
  TIdIOHandlerStack other;
  client_->SetIOHandler(&other);
  EXPECT_FALSE(client_->ManagedIOHandler());
  EXPECT_EQ(other.Host(), "127.0.0.1");
  EXPECT_EQ(other.Port(), server_.Port());
  EXPECT_EQ(other.ReadTimeout(), 1000);
}

}  // namespace
}  // namespace brindleport
