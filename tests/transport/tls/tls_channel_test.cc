// The TLS transport against a TLS test server on loopback, with a test PKI.
#include "transport/tls/ssl_io_handler_socket_openssl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_system.h"
#include "tests/transport/tls/test_pki.h"
#include "tests/transport/tls/tls_test_server.h"
#include "transport/io_handler.h"
#include "transport/socket_error.h"

namespace brindleport {
namespace {

using testing::ServerBehaviour;
using testing::TestPki;
using testing::TlsServerSession;
using testing::TlsServerSettings;
using testing::TlsTestServer;
using testing::TlsVersion;

// Short enough that a failing test ends quickly, long enough for a loaded
// machine to finish a handshake.
constexpr int kTimeoutMs = 3000;

// The class name (which is the type's own name) and the message of what
// `action` throws.
struct Caught {
  std::string class_name = "(nothing thrown)";
  std::string message;
  int socket_code = 0;
};

Caught CatchFailure(const std::function<void()>& action) {
  Caught caught;
  try {
    action();
  } catch (const EIdSocketError& e) {
    caught = {e.ClassName(), e.Message(), e.LastError()};
  } catch (const Exception& e) {
    caught = {e.ClassName(), e.Message()};
  }
  return caught;
}

// Opens up the byte-level hooks for the tests that look beneath the lines.
class ExposedTlsHandler : public TIdSSLIOHandlerSocketOpenSSL {
 public:
  using TIdSSLIOHandlerSocketOpenSSL::RecvRaw;
  using TIdSSLIOHandlerSocketOpenSSL::WaitReadable;
};

class TlsChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static TlsServerSettings Serving(const testing::TestIdentity& identity) {
    TlsServerSettings settings;
    settings.identity = identity;
    return settings;
  }

  // A client set up as the session layer leaves it, trusting the test CA.
  static void Configure(TIdSSLIOHandlerSocketOpenSSL* client, uint16_t port,
                        std::string host = "localhost") {
    client->SetHost(std::move(host));
    client->SetPort(port);
    client->SetConnectTimeout(kTimeoutMs);
    client->SetReadTimeout(kTimeoutMs);
    client->SSLOptions().SetRootCertFile(pki_->CaCertFile());
    client->SetPassThrough(false);
  }

  // What the client's next read raises after the server has sent its
  // greeting, read one line and then ended the session with `end`. The
  // server ends only once the client has its greeting: a reset would
  // otherwise discard it unread.
  static Caught FailureOfReadAfter(const std::function<void(TlsServerSession&)>& end) {
    TlsTestServer server(Serving(pki_->Server()), [&](TlsServerSession& session) {
      session.Write("220 ok\r\n");
      session.ReadLine();
      end(session);
    });
    TIdSSLIOHandlerSocketOpenSSL client;
    Configure(&client, server.Port());
    client.Open();
    EXPECT_EQ(client.ReadLn(), "220 ok");
    client.WriteLn("NOOP");
    const Caught caught = CatchFailure([&] { client.ReadLn(); });
    client.Close();
    server.Finish();
    return caught;
  }

  static TestPki* pki_;
};

TestPki* TlsChannelTest::pki_ = nullptr;

TEST_F(TlsChannelTest, VerifiedSessionCarriesEveryByteAndEndsWithOneCloseNotify) {
  const std::string message(300000, 'm');  // many TLS records each way
  std::string first_line;
  TlsTestServer server(Serving(pki_->Server()), [&](TlsServerSession& session) {
    session.Write("220 tls.test ready\r\n");
    first_line = session.ReadLine();
    session.ReadBytes(message.size());
    session.Write("250-" + message + "\r\n250 ok\r\n");
  });
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.Open();
  EXPECT_EQ(client.ReadLn(), "220 tls.test ready");
  client.WriteLn("EHLO SmtpClient");
  client.Write(message);
  client.SetMaxLineLength(0);  // the long reply line is wanted here
  EXPECT_EQ(client.ReadLn(), "250-" + message);
  EXPECT_EQ(client.ReadLn(), "250 ok");
  client.Close();
  client.Close();  // safe twice; still only one notification

  const auto& record = server.Finish();
  EXPECT_TRUE(record.handshake_done) << record.handshake_error;
  EXPECT_EQ(first_line, "EHLO SmtpClient\r\n");
  EXPECT_EQ(record.received, "EHLO SmtpClient\r\n" + message);
  EXPECT_TRUE(record.close_notify_received);
}

TEST_F(TlsChannelTest, NegotiatesTheHighestVersionBothSidesSpeak) {
  const struct {
    TlsVersion server_max;
    const char* version;
  } rows[] = {{TlsVersion::kAny, "TLSv1.3"}, {TlsVersion::kTls1_2, "TLSv1.2"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    TlsServerSettings settings = Serving(pki_->Server());
    settings.max_version = row.server_max;
    TlsTestServer server(settings, [](TlsServerSession& s) { s.Write("220 ok\r\n"); });
    TIdSSLIOHandlerSocketOpenSSL client;
    Configure(&client, server.Port());
    client.Open();
    EXPECT_EQ(client.ReadLn(), "220 ok");
    client.Close();
    EXPECT_EQ(server.Finish().version, row.version);
  }
}

TEST_F(TlsChannelTest, ServerNameGoesOutForHostNamesOnlyAndTheCertificateMustNameTheHost) {
  const struct {
    const char* host;
    bool sni_sent;
    const char* sni;
  } rows[] = {
      {"localhost", true, "localhost"},
      {"LOCALHOST", true, "LOCALHOST"},
      {"127.0.0.1", false, ""},
  };
  // One transport for every row: each Open makes a new context and TLS
  // connection after the previous Close released them.
  TIdSSLIOHandlerSocketOpenSSL client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    TlsTestServer server(Serving(pki_->Server()), [](TlsServerSession& s) { s.Write("220 ok\r\n"); });
    Configure(&client, server.Port(), row.host);
    client.Open();
    EXPECT_EQ(client.ReadLn(), "220 ok");
    client.Close();
    const auto& record = server.Finish();
    EXPECT_EQ(record.sni_sent, row.sni_sent);
    EXPECT_EQ(record.sni, row.sni);
  }
}

TEST_F(TlsChannelTest, TrustComesFromTheDefaultVerifyPaths) {
  // Set before the server thread starts, removed after the handshake.
  test::SetEnvironment("SSL_CERT_FILE", pki_->CaCertFile().c_str());
  TlsTestServer server(Serving(pki_->Server()), [](TlsServerSession& s) { s.Write("220 ok\r\n"); });
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.SSLOptions().SetRootCertFile("");
  const Caught caught = CatchFailure([&] { client.Open(); });
  test::UnsetEnvironment("SSL_CERT_FILE");
  EXPECT_EQ(caught.class_name, "(nothing thrown)") << caught.message;
  EXPECT_EQ(client.ReadLn(), "220 ok");
  client.Close();
  EXPECT_TRUE(server.Finish().handshake_done);
}

// Every way the handshake can fail. None may let a byte of the session out:
// the server must never see its side of the handshake complete.
TEST_F(TlsChannelTest, HandshakeFailuresAreReportedBeforeAnythingIsSent) {
  const std::string connect_text = std::string(kConnectMessage) + "\r\n";
  const std::string verify_failed =
      connect_text + "error:0A000086:SSL routines::certificate verify failed";
  TlsServerSettings old_versions_only = Serving(pki_->Server());
  // The library refuses the old versions even as a server unless its
  // security level is lowered.
  old_versions_only.min_version = TlsVersion::kTls1_0;
  old_versions_only.max_version = TlsVersion::kTls1_1;
  old_versions_only.cipher_list = "DEFAULT:@SECLEVEL=0";
  TlsServerSettings plain;
  plain.behaviour = ServerBehaviour::kPlainText;
  TlsServerSettings closing;
  closing.behaviour = ServerBehaviour::kCloseDuringHandshake;
  TlsServerSettings silent;
  silent.behaviour = ServerBehaviour::kSilent;

  const struct {
    const char* name;
    TlsServerSettings server;
    const char* host;
    int read_timeout_ms;
    const char* class_name;
    std::string message;
    int socket_code;
  } rows[] = {
      {"self-signed certificate", Serving(pki_->SelfSigned()), "localhost", kTimeoutMs,
       "EIdOSSLUnderlyingCryptoError", verify_failed, 0},
      {"certificate for another host", Serving(pki_->OtherHost()), "localhost", kTimeoutMs,
       "EIdOSSLUnderlyingCryptoError", verify_failed, 0},
      {"numeric host the certificate does not name", Serving(pki_->OtherHost()), "127.0.0.1",
       kTimeoutMs, "EIdOSSLUnderlyingCryptoError", verify_failed, 0},
      {"server speaking only TLS 1.0 and 1.1", old_versions_only, "localhost", kTimeoutMs,
       "EIdOSSLUnderlyingCryptoError",
       connect_text + "error:0A00042E:SSL routines::tlsv1 alert protocol version", 0},
      {"plain SMTP server", plain, "localhost", kTimeoutMs, "EIdOSSLUnderlyingCryptoError",
       connect_text + "error:0A00010B:SSL routines::wrong version number", 0},
      {"server closing during the handshake", closing, "localhost", kTimeoutMs,
       "EIdOSSLConnectError", connect_text + kProtocolEofMessage, 0},
      {"server that never answers", silent, "localhost", 300, "EIdSocketError",
       WSTranslateSocketErrorMsg(10060), 10060},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsTestServer server(row.server);
    TIdSSLIOHandlerSocketOpenSSL client;
    Configure(&client, server.Port(), row.host);
    client.SetReadTimeout(row.read_timeout_ms);
    const auto started = std::chrono::steady_clock::now();
    const Caught caught = CatchFailure([&] { client.Open(); });
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(caught.class_name, row.class_name);
    EXPECT_EQ(caught.message, row.message);
    EXPECT_EQ(caught.socket_code, row.socket_code);
    if (row.socket_code == 10060) {
      // Waits are counted in whole milliseconds.
      EXPECT_GE(waited, std::chrono::milliseconds(row.read_timeout_ms - 2));
    }
    client.Close();
    const auto& record = server.Finish();
    EXPECT_TRUE(record.accepted);
    EXPECT_FALSE(record.handshake_done);
  }
}

TEST_F(TlsChannelTest, EndsOfTheSessionSeenWhileReading) {
  const std::string closed_gracefully = kConnClosedGracefullyMessage;
  const struct {
    const char* name;
    std::function<void(TlsServerSession&)> end;
    const char* class_name;
    std::string message;
  } rows[] = {
      {"close notification", [](TlsServerSession& s) { s.SendCloseNotify(); },
       "EIdConnClosedGracefully", closed_gracefully},
      // OpenSSL 3 calls this an unexpected EOF; SMTP's own framing tells a
      // cut-off reply, so it stays a graceful close.
      {"TCP close without notification", [](TlsServerSession& s) { s.CloseTcp(); },
       "EIdConnClosedGracefully", closed_gracefully},
      {"bytes that are no TLS record", [](TlsServerSession& s) { s.WriteRaw("garbage\r\n"); },
       "EIdOSSLUnderlyingCryptoError", "error:0A00010B:SSL routines::wrong version number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Caught caught = FailureOfReadAfter(row.end);
    EXPECT_EQ(caught.class_name, row.class_name);
    EXPECT_EQ(caught.message, row.message);
  }
}

TEST_F(TlsChannelTest, AResetSeenWhileReadingIsSocketError10054) {
  if (test::RunningOnWine()) {
    GTEST_SKIP() << "Wine: once select has seen the reset, recv returns 0 (a graceful close) "
                    "where Windows returns WSAECONNRESET (10054)";
  }
  const Caught caught = FailureOfReadAfter([](TlsServerSession& s) { s.CloseTcp(/*reset=*/true); });
  EXPECT_EQ(caught.class_name, "EIdSocketError");
  EXPECT_EQ(caught.message, WSTranslateSocketErrorMsg(10054));
}

TEST_F(TlsChannelTest, SilentServerAfterTheHandshakeIsAReadTimeout) {
  TlsTestServer server(Serving(pki_->Server()));
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.SetReadTimeout(300);
  client.Open();
  const Caught caught = CatchFailure([&] { client.ReadLnWait(); });
  EXPECT_EQ(caught.class_name, "EIdReadTimeout");
  EXPECT_EQ(caught.message, kReadTimeoutMessage);
  client.Close();
}

// A peer that paces its bytes just inside each socket wait cannot stretch
// the handshake, or one record of the session, past the read time-out. Paced
// to the end, the record would be complete after about ten seconds and fail
// as a TLS error.
constexpr int kPacedTimeoutMs = 1000;
constexpr int kPaceMs = 150;

TEST_F(TlsChannelTest, HandshakeMustBeCompleteWithinTheReadTimeout) {
  // A handshake record header announcing 64 bytes, then one byte at a time.
  ScriptedSmtpServer server;
  server.SendBytewise(std::string("\x16\x03\x03\x00\x40", 5) + std::string(64, '\x01'),
                      kPaceMs);
  server.Start();
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.SetReadTimeout(kPacedTimeoutMs);
  const auto started = std::chrono::steady_clock::now();
  const Caught caught = CatchFailure([&] { client.Open(); });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(caught.class_name, "EIdSocketError");
  EXPECT_EQ(caught.socket_code, 10060);
  EXPECT_GE(waited, std::chrono::milliseconds(kPacedTimeoutMs - 20));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  client.Close();
}

TEST_F(TlsChannelTest, RecordArrivingInPiecesMustBeCompleteWithinTheReadTimeout) {
  std::atomic<bool> client_done{false};
  TlsTestServer server(Serving(pki_->Server()), [&](TlsServerSession& session) {
    session.WriteRaw(std::string("\x17\x03\x03\x00\x40", 5));
    for (int i = 0; i < 64 && !client_done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
      session.WriteRaw("x");
    }
  });
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.SetReadTimeout(kPacedTimeoutMs);
  client.Open();
  const auto started = std::chrono::steady_clock::now();
  const Caught caught = CatchFailure([&] { client.ReadLnWait(); });
  const auto waited = std::chrono::steady_clock::now() - started;
  client_done = true;
  EXPECT_EQ(caught.class_name, "EIdReadTimeout");
  EXPECT_EQ(caught.message, kReadTimeoutMessage);
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  client.Close();
  server.Finish();
}

TEST_F(TlsChannelTest, DecryptedBytesHeldByTheLibraryCountAsReadable) {
  TlsTestServer server(Serving(pki_->Server()),
                       [](TlsServerSession& s) { s.Write(std::string(100, 'x')); });
  ExposedTlsHandler client;
  Configure(&client, server.Port());
  client.Open();
  char buffer[200];
  int error = 0;
  ASSERT_TRUE(client.WaitReadable(kTimeoutMs));
  ASSERT_EQ(client.RecvRaw(buffer, 10, &error), 10);
  // The rest of the record is already decrypted; the socket itself is empty.
  EXPECT_TRUE(client.WaitReadable(0));
  EXPECT_EQ(client.RecvRaw(buffer, sizeof buffer, &error), 90);
  EXPECT_FALSE(client.WaitReadable(0));
  client.Close();
}

TEST_F(TlsChannelTest, PassThroughIsPlainTcp) {
  TlsServerSettings plain;
  plain.behaviour = ServerBehaviour::kPlainText;
  TlsTestServer server(plain);
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.SetPassThrough(true);
  client.Open();
  EXPECT_EQ(client.ReadLn(), "220 plain.test ESMTP ready");
  client.WriteLn("QUIT");
  client.Close();
  EXPECT_EQ(server.Finish().received, "QUIT\r\n");
}

TEST_F(TlsChannelTest, SwitchingPassThroughOffOnAnOpenConnectionStartsTheHandshake) {
  TlsTestServer server(Serving(pki_->Server()), [](TlsServerSession& s) { s.Write("220 ok\r\n"); });
  TIdSSLIOHandlerSocketOpenSSL client;
  Configure(&client, server.Port());
  client.SetPassThrough(true);
  client.Open();
  client.SetPassThrough(false);
  EXPECT_EQ(client.ReadLn(), "220 ok");
  client.Close();
  EXPECT_TRUE(server.Finish().handshake_done);
}

TEST_F(TlsChannelTest, SettingsTheContextRefusesFailAfterTheTcpConnect) {
  const struct {
    const char* name;
    TIdSSLVersions versions;
    const char* cipher_list;
    const char* class_name;
    const char* message;
  } rows[] = {
      {"only versions before TLS 1.2", {sslvTLSv1, sslvTLSv1_1}, "", "EIdOSSLGetMethodError",
       kGetMethodMessage},
      {"unknown cipher list", {sslvTLSv1_2}, "NO-SUCH-CIPHER", "EIdOSSLSettingCipherError",
       kSettingCipherMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServerSettings silent;
    silent.behaviour = ServerBehaviour::kSilent;
    TlsTestServer server(silent);
    TIdSSLIOHandlerSocketOpenSSL client;
    Configure(&client, server.Port());
    client.SSLOptions().SetSSLVersions(row.versions);
    client.SSLOptions().SetCipherList(row.cipher_list);
    const Caught caught = CatchFailure([&] { client.Open(); });
    EXPECT_EQ(caught.class_name, row.class_name);
    EXPECT_EQ(caught.message, row.message);
    client.Close();
    const auto& record = server.Finish();
    EXPECT_TRUE(record.accepted);
    EXPECT_EQ(record.received, "");
  }
}

}  // namespace
}  // namespace brindleport
