// An SMTP session over implicit TLS: the session layer and the TLS transport
// together, against the TLS test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp_client.h"
#include "tests/transport/tls/test_pki.h"
#include "tests/transport/tls/tls_test_server.h"
#include "transport/tls/ssl_io_handler_socket_openssl.h"

namespace brindleport {
namespace {

using testing::TestPki;
using testing::TlsServerSession;
using testing::TlsServerSettings;
using testing::TlsTestServer;

constexpr int kTimeoutMs = 3000;

// Unlike the channel tests, each test here builds and removes its own PKI. Members are destroyed
// in reverse order, so pki_ goes first, then tls_, then client_.
class TlsSessionTest : public ::testing::Test {
 protected:
  // Declared first so it is released last, as the driver releases its TLS
  // transport before its client.
  TIdSMTP client_;
  TIdSSLIOHandlerSocketOpenSSL tls_;
  TestPki pki_;

  // The trust anchor is set on the transport itself, because the session layer only passes host,
  // port and timeouts through. With implicit TLS the handshake runs right after the TCP connect,
  // before the greeting is read.
  void Attach(uint16_t port) {
    tls_.SSLOptions().SetRootCertFile(pki_.CaCertFile());
    client_.SetIOHandler(&tls_);
    client_.SetHost("localhost");
    client_.SetPort(port);
    client_.SetConnectTimeout(kTimeoutMs);
    client_.SetReadTimeout(kTimeoutMs);
    client_.SetHeloName("SmtpClient");
    client_.SetUseTLS(utUseImplicitTLS);
  }
};

TEST_F(TlsSessionTest, GreetsAndQuitsOverAVerifiedConnection) {
  TlsServerSettings settings;
  settings.identity = pki_.Server();
  TlsTestServer server(settings, [](TlsServerSession& s) {
    s.Write("220 tls.test ESMTP\r\n");
    s.ReadLine();
    s.Write("250-tls.test\r\n250 AUTH LOGIN\r\n");
    s.ReadLine();
    s.Write("221 bye\r\n");
  });
  Attach(server.Port());
  client_.Connect();
  // The first EHLO reply line carries the server's name, so only the lines after it count as
  // capabilities.
  EXPECT_EQ(client_.Capabilities(), std::vector<std::string>{"AUTH LOGIN"});
  client_.Disconnect();
  const auto& record = server.Finish();
  // The script reads exactly two lines, and ReadLine records them with their CRLF. The close
  // notification comes from Disconnect.
  EXPECT_EQ(record.received, "EHLO SmtpClient\r\nQUIT\r\n");
  EXPECT_TRUE(record.close_notify_received);
}

// A self-signed server certificate fails verification during Connect.
TEST_F(TlsSessionTest, FailedHandshakeClosesTheTransportAndKeepsItAttached) {
  TlsServerSettings settings;
  settings.identity = pki_.SelfSigned();
  TlsTestServer server(settings);
  Attach(server.Port());
  EXPECT_THROW(client_.Connect(), EIdOSSLUnderlyingCryptoError);
  // After the failure the transport is closed and has no socket, but it stays the client's I/O
  // handler.
  EXPECT_FALSE(tls_.Opened());
  EXPECT_EQ(tls_.SocketHandle(), kInvalidSocket);
  EXPECT_EQ(client_.IOHandler(), &tls_);
  EXPECT_FALSE(server.Finish().handshake_done);
}

}  // namespace
}  // namespace brindleport
