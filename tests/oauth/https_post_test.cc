// The token request's HTTP: URL and form encoding, the response reader fed
// in memory (whole and one byte at a time), and the exchange over real TLS
// against a test server: the exact request bytes, the time limit, an
// untrusted endpoint and a refused connection.
#include "oauth/https_post.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "oauth/oauth_exceptions.h"
#include "tests/support/test_system.h"
#include "tests/transport/tls/test_pki.h"
#include "tests/transport/tls/tls_test_server.h"
#include "transport/io_handler.h"

namespace brindleport {
namespace {

using testing::ServerBehaviour;
using testing::TestPki;
using testing::TlsServerSession;
using testing::TlsServerSettings;
using testing::TlsTestServer;

// Each row is a URL and, when ParseHttpsUrl accepts it, the host, port and request target it must
// split into; rejected rows leave those empty. Accepted rows show the scheme matched in any case,
// 443 when no port is given, "/" when there is no path, the brackets taken off an IPv6 host, and
// the fragment dropped while the query stays. Rejected rows cover plain http, user info, an empty
// host, a port of 0, 65536 or nothing, and a blank or a line break in the target, which would
// otherwise go into the request line.
TEST(HttpsUrlTest, AcceptsOnlyHttpsUrlsItCanSendSafely) {
  const struct {
    const char* url;
    bool valid;
    const char* host;
    uint16_t port;
    const char* target;
  } rows[] = {
      {"https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token", true,
       "login.microsoftonline.com", 443, "/contoso.onmicrosoft.com/oauth2/v2.0/token"},
      {"HTTPS://oauth2.googleapis.com/token", true, "oauth2.googleapis.com", 443, "/token"},
      {"https://127.0.0.1:8443", true, "127.0.0.1", 8443, "/"},
      {"https://[::1]:8443/t?a=b#frag", true, "::1", 8443, "/t?a=b"},
      {"https://host?x=1", true, "host", 443, "/?x=1"},
      {"http://oauth2.googleapis.com/token", false, "", 0, ""},
      {"https://user:pw@host/token", false, "", 0, ""},
      {"https:///token", false, "", 0, ""},
      {"https://host:0/", false, "", 0, ""},
      {"https://host:65536/", false, "", 0, ""},
      {"https://host:/", false, "", 0, ""},
      {"https://host/a b", false, "", 0, ""},
      {"https://host/a\r\nX-Injected: 1", false, "", 0, ""},
      {"https://[::1/", false, "", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const std::optional<HttpsUrl> url = ParseHttpsUrl(row.url);
    // ASSERT ends the test at the first row whose acceptance differs, so the field checks below
    // never read an empty optional.
    ASSERT_EQ(url.has_value(), row.valid);
    if (!url) continue;
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->target, row.target);
  }
  EXPECT_EQ(ParseHttpsUrl("https://[::1]:8443/")->Authority(), "[::1]:8443");
  EXPECT_EQ(ParseHttpsUrl("https://h:443/")->Authority(), "h");
}

TEST(FormEncodeTest, KeepsUnreservedBytesAndEscapesTheRest) {
  // Letters, digits and "~._-" pass unchanged, a blank becomes "+", and every other byte becomes
  // %XX in upper-case hex. That includes "+", "&", "=", "%" and each of the two UTF-8 bytes of
  // "é". Pairs join as key=value with "&".
  EXPECT_EQ(FormEncode({{"grant_type", "refresh_token"},
                        {"scope", "https://mail.google.com/ offline_access"},
                        {"x", "a+b&c=d%\xC3\xA9~._-"}}),
            "grant_type=refresh_token&scope=https%3A%2F%2Fmail.google.com%2F+offline_access"
            "&x=a%2Bb%26c%3Dd%25%C3%A9~._-");
}

// Feeds `bytes` in pieces of `piece` bytes.
HttpResponse ReadFrom(const std::string& bytes, size_t piece) {
  // Offset of the next byte to hand out. ReadHttpResponse calls the lambda whenever it needs more
  // input, and false means end of stream. substr stops at the end, so 10 bytes in pieces of 4 come
  // as 4, 4 and 2, then false; at may pass the size, which the >= test allows.
  size_t at = 0;
  return ReadHttpResponse([&](std::string* buffer) {
    if (at >= bytes.size()) return false;
    buffer->append(bytes.substr(at, piece));
    at += piece;
    return true;
  });
}

// In the rows, "bare LF" shows that LF-only line ends and a lower-case name are taken, and that
// bytes past Content-Length are ignored. The chunked row ends its coding list in chunked, has an
// extension after ";", a hex size "A" (10) and a trailer after the last chunk, and its body is
// 3+10+1 = 14 bytes. HTTP/1.0 with no length is read to the close, and a 100 response is skipped.
TEST(HttpResponseTest, ReadsEveryFramingTheEndpointMayUse) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  } rows[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"bare LF and a longer stream", "HTTP/1.1 400 Bad\ncontent-length:2\n\nokEXTRA", 400, "ok"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3;x=y\r\n{\"a\r\n"
       "A\r\n\":12345678\r\n1\r\n}\r\n0\r\nX-T: 1\r\n\r\n",
       200, "{\"a\":12345678}"},
      {"until the peer closes", "HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\nto the end", 200,
       "to the end"},
      {"interim response first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 1\r\n\r\nx", 200, "x"},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, ""},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n"
       "\r\nx", 200, "x"},
  };
  for (const auto& row : rows) {
    // Every row is read twice, whole and one byte per call, so a reader that only works when a
    // line or chunk comes in a single piece fails the second pass.
    for (size_t piece : {row.bytes.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      const HttpResponse response = ReadFrom(row.bytes, piece);
      EXPECT_EQ(response.status, row.status);
      EXPECT_EQ(response.body, row.body);
    }
  }
}

// Every row must raise EIdOAuthInvalidResponse. big is one byte over kMaxHttpBody with no framing,
// so the limit holds for a body read until close, not only for a declared length. The "endless
// header line" row sends kMaxHttpLine bytes with no line end at all.
TEST(HttpResponseTest, AnythingElseIsAMalformedAnswer) {
  const std::string big(kMaxHttpBody + 1, 'x');
  const struct {
    const char* name;
    std::string bytes;
    const char* detail;
  } rows[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "ステータス行が不正です"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "ステータス行が不正です"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "ヘッダーが不正です"},
      {"blank in a header name", "HTTP/1.1 200 OK\r\nContent Length: 1\r\n\r\n",
       "ヘッダーが不正です"},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "Content-Length が不正です"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "Content-Length が不正です"},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: " +
       std::to_string(kMaxHttpBody + 1) + "\r\n\r\n", "本文が大きすぎます"},
      {"unframed body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + big, "本文が大きすぎます"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "応答が途中で終わりました"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "チャンク形式が不正です"},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nabc\r\n0\r\n\r\n", "チャンク形式が不正です"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHttpLine, 'a'),
       "行が長すぎます"},
      {"endless interim responses", [] {
         // Twenty interim 100 responses in a row are refused, so interim answers are not skipped
         // without bound.
         std::string s;
         for (int i = 0; i < 20; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(), "ステータス行が不正です"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      ReadFrom(row.bytes, 4096);
      // Reached only when no exception came; an exception of any other type escapes the try and
      // fails the test on its own.
      ADD_FAILURE() << "no failure";
    } catch (const EIdOAuthInvalidResponse& failure) {
      // The message is the fixed invalid-response text, then CR LF, then the row's detail.
      EXPECT_EQ(failure.Message(), std::string(kOAuthInvalidResponseMessage) + "\r\n" + row.detail);
    }
  }
}

TEST(HttpResponseTest, NothingAtAllIsAClosedConnection) {
  // An empty stream, where the callback returns false on its first call, counts as a peer that
  // closed without answering, not as a malformed answer.
  EXPECT_THROW(ReadFrom("", 1), EIdConnClosedGracefully);
}

class PostFormTest : public ::testing::Test {
 protected:
  // PostForm trusts the test CA through SSL_CERT_FILE. It is set for each test and removed
  // afterwards, so it does not reach tests outside this fixture.
  void SetUp() override { test::SetEnvironment("SSL_CERT_FILE", pki_.CaCertFile()); }
  void TearDown() override { test::UnsetEnvironment("SSL_CERT_FILE"); }

  TlsServerSettings Server() const {
    TlsServerSettings settings;
    settings.identity = pki_.Server();
    return settings;
  }

  static HttpsUrl Url(uint16_t port) {
    // The "?v=2" query shows that the target keeps its query in the request line.
    return *ParseHttpsUrl("https://localhost:" + std::to_string(port) + "/oauth2/token?v=2");
  }

  // The failure PostForm raises against `port`.
  static EIdOAuthConnectError ConnectFailure(uint16_t port, int timeout_ms) {
    try {
      PostForm(Url(port), {{"a", "b"}}, timeout_ms);
    } catch (const EIdOAuthConnectError& failure) {
      return failure;
    }
    // Reached when PostForm returned normally. The test has already failed, and the returned error
    // only gives the function a value.
    ADD_FAILURE() << "no failure";
    return EIdOAuthConnectError("", EIdOAuthConnectError::Cause::kUnreachable);
  }

  TestPki pki_;
};

TEST_F(PostFormTest, SendsTheRequestByteForByteAndReadsTheAnswer) {
  // The session reads header lines until the blank line, then exactly the 34 body bytes:
  // "grant_type=refresh_token" is 24 and "&scope=a+b" is 10. Only then does it answer. An empty
  // ReadLine means the client went away, and the session ends without replying.
  TlsTestServer server(Server(), [](TlsServerSession& session) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string line = session.ReadLine();
      if (line.empty()) return;
      head += line;
    }
    session.ReadBytes(34);
    session.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  const HttpResponse response =
      PostForm(Url(server.Port()), {{"grant_type", "refresh_token"}, {"scope", "a b"}}, 5000);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}");
  // received holds everything the server got. The Host header carries the port because it is not
  // 443, and "a b" goes out as "a+b".
  EXPECT_EQ(server.Finish().received,
            "POST /oauth2/token?v=2 HTTP/1.1\r\n"
            "Host: localhost:" + std::to_string(server.Port()) + "\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Accept: application/json\r\n"
            "Content-Length: 34\r\n"
            "Connection: close\r\n\r\n"
            "grant_type=refresh_token&scope=a+b");
}

// The pieces come at 600, 1200, 1800 and 2400 ms. A per-read limit of 1500 ms would never trip,
// but a limit over the whole exchange trips between the second piece and the third.
TEST_F(PostFormTest, AnAnswerTricklingPastTheTimeLimitIsAFailedExchange) {
  // Each piece comes well within the limit; the whole answer does not.
  TlsTestServer server(Server(), [](TlsServerSession& session) {
    session.ReadLine();
    for (const char* piece : {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n", "{}"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      // Write returns false once the client has given up, and the session then stops.
      if (!session.Write(piece)) return;
    }
  });
  const EIdOAuthConnectError failure = ConnectFailure(server.Port(), 1500);
  EXPECT_EQ(failure.GetCause(), EIdOAuthConnectError::Cause::kUnreachable);
  // The timeout is reported as the endpoint's host:port, then CR LF, then EIdReadTimeout with its
  // own text.
  EXPECT_EQ(failure.Message(), "OAuth トークン エンドポイント localhost:" +
                                   std::to_string(server.Port()) +
                                   " との通信に失敗しました。\r\nEIdReadTimeout: " +
                                   kReadTimeoutMessage);
  server.Finish();
}

TEST_F(PostFormTest, AnUntrustedEndpointIsATlsFailure) {
  TlsServerSettings settings = Server();
  settings.identity = pki_.SelfSigned();
  TlsTestServer server(settings);
  // The self-signed identity is not issued by the CA file set in SetUp, so verification fails and
  // the cause is kTls, not kUnreachable.
  EXPECT_EQ(ConnectFailure(server.Port(), 5000).GetCause(), EIdOAuthConnectError::Cause::kTls);
  server.Finish();
}

TEST_F(PostFormTest, ARefusedConnectionIsUnreachable) {
  uint16_t port;
  {
    TlsTestServer closed(Server());
    port = closed.Port();
  }
  const EIdOAuthConnectError failure = ConnectFailure(port, 5000);
  EXPECT_EQ(failure.GetCause(), EIdOAuthConnectError::Cause::kUnreachable);
  // The socket error follows the fixed text after CR LF.
  EXPECT_NE(failure.Message().find("\r\nEIdSocketError: "), std::string::npos);
}

}  // namespace
}  // namespace brindleport
