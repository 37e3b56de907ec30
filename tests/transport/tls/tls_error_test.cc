/*
 * Checks two mappings: how RaiseTlsFailure turns a failed TLS step into an exception class and
 * message, and how PeerNameForHost turns a host string into the name a certificate is checked
 * against and whether that name is an address. Both tests are tables whose rows run under
 * SCOPED_TRACE, so a failing row reports its own name.
 */
#include "transport/tls/tls_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "transport/socket_error.h"
#include "transport/tls/openssl_library.h"
#include "transport/tls/ssl_socket.h"
#include "transport/tls/tls_exceptions.h"

namespace brindleport {
namespace {

// A queued library error with a well-known text.
const unsigned long kVerifyFailed = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
// The library's text for kVerifyFailed. It matches only after LoadOpenSSLLibrary has loaded the
// error strings.
constexpr char kVerifyFailedText[] = "error:0A000086:SSL routines::certificate verify failed";

// The rows pin down precedence. A queued library error decides the class even in the system-call
// category. With nothing queued, a return value of 0 means the peer closed, giving the step's own
// class or the generic one. A return value of -1 means a socket failure that carries its code. An
// empty step message leaves only the detail text.
TEST(TlsErrorTest, FailuresMapOntoClassesAndMessages) {
  LoadOpenSSLLibrary();  // error strings
  const std::string connect_eof =
      std::string(kConnectMessage) + "\r\n" + kProtocolEofMessage;
  // TlsFailure is filled positionally as category, return value, queued error and socket error,
  // the order the checks below read them back in.
  const struct {
    const char* name;
    TlsStep step;
    TlsFailure failure;
    const char* message;
    const char* class_name;
    std::string expected_message;
  } rows[] = {
      {"queued error during handshake", TlsStep::kConnect, {SSL_ERROR_SSL, -1, kVerifyFailed, 0},
       kConnectMessage, "EIdOSSLUnderlyingCryptoError",
       std::string(kConnectMessage) + "\r\n" + kVerifyFailedText},
      {"queued error while reading: library text alone", TlsStep::kReadWrite,
       {SSL_ERROR_SSL, -1, kVerifyFailed, 0}, "", "EIdOSSLUnderlyingCryptoError",
       kVerifyFailedText},
      {"system-call category with a queued error", TlsStep::kConnect,
       {SSL_ERROR_SYSCALL, -1, kVerifyFailed, 10054}, kConnectMessage,
       "EIdOSSLUnderlyingCryptoError", std::string(kConnectMessage) + "\r\n" + kVerifyFailedText},
      {"peer closed TCP during handshake", TlsStep::kConnect, {SSL_ERROR_SYSCALL, 0, 0, 0},
       kConnectMessage, "EIdOSSLConnectError", connect_eof},
      {"peer closed TCP, step with its own class", TlsStep::kFdSet, {SSL_ERROR_SYSCALL, 0, 0, 0},
       kFdSetMessage, "EIdOSSLFDSetError",
       std::string(kFdSetMessage) + "\r\n" + kProtocolEofMessage},
      {"peer closed TCP, no step message", TlsStep::kReadWrite, {SSL_ERROR_SYSCALL, 0, 0, 0}, "",
       "EIdOpenSSLAPISSLError", kProtocolEofMessage},
      {"socket failure", TlsStep::kConnect, {SSL_ERROR_SYSCALL, -1, 0, 10054}, kConnectMessage,
       "EIdSocketError", WSTranslateSocketErrorMsg(10054)},
      {"socket failure on a non-socket", TlsStep::kConnect, {SSL_ERROR_SYSCALL, -1, 0, 10038},
       kConnectMessage, "EIdNotASocket", WSTranslateSocketErrorMsg(10038)},
      {"another category: the library's text for its number", TlsStep::kDataBinding,
       {SSL_ERROR_WANT_X509_LOOKUP, -1, 0, 0}, kDataBindingMessage, "EIdOSSLDataBindingError",
       std::string(kDataBindingMessage) + "\r\n" + TlsErrorText(SSL_ERROR_WANT_X509_LOOKUP)},
  };
  // The class-specific checks run only for the classes the thrown object derives from, so one row
  // can verify several codes at once.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool thrown = false;
    try {
      RaiseTlsFailure(row.step, row.failure, row.message);
    } catch (const Exception& e) {
      thrown = true;
      EXPECT_STREQ(e.ClassName(), row.class_name);
      EXPECT_EQ(e.Message(), row.expected_message);
      if (const auto* ssl_error = dynamic_cast<const EIdOpenSSLAPISSLError*>(&e)) {
        EXPECT_EQ(ssl_error->ErrorCode(), row.failure.category);
        EXPECT_EQ(ssl_error->RetCode(), row.failure.ret);
      }
      if (const auto* crypto_error = dynamic_cast<const EIdOpenSSLAPICryptoError*>(&e)) {
        EXPECT_EQ(crypto_error->ErrorCode(), row.failure.queue_error);
      }
      if (const auto* socket_error = dynamic_cast<const EIdSocketError*>(&e)) {
        EXPECT_EQ(socket_error->LastError(), row.failure.socket_error);
      }
    }
    // A row whose call returns without throwing fails here.
    EXPECT_TRUE(thrown);
  }
}

// The rows cover these cases. Leading blanks are dropped. Leading zeros in IPv4 octets are
// removed. IPv6 is written out in full, uncompressed form. An out-of-range octet or a three-part
// address counts as a name. A UTF-8 name becomes its IDNA ASCII form with the xn-- prefix. Letter
// case is kept as given.
TEST(TlsPeerNameTest, NumericHostsAreMatchedAsAddressesAndNamesInAscii) {
  const struct {
    const char* host;
    const char* name;
    bool numeric;
  } rows[] = {
      {"localhost", "localhost", false},
      {"LOCALHOST", "LOCALHOST", false},
      {"mail.example.com", "mail.example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"192.168.001.010", "192.168.1.10", true},
      {" 10.0.0.1", "10.0.0.1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"256.1.1.1", "256.1.1.1", false},
      {"1.2.3", "1.2.3", false},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const TlsPeerName peer = PeerNameForHost(row.host);
    EXPECT_EQ(peer.name, row.name);
    EXPECT_EQ(peer.numeric, row.numeric);
  }
}

}  // namespace
}  // namespace brindleport
