// TIdSSLIOHandlerSocketOpenSSL: the TLS transport. A TCP transport whose
// bytes pass through a TLS layer while PassThrough is off: Open connects TCP
// and at once performs the client handshake (the server's chain is verified
// against the trust store and its certificate must name Host), and every
// later read and write is encrypted. With PassThrough on it is a plain TCP
// transport and the TLS library is never started.
//
// Owns: the TLS context (made on the first handshake) and the TLS connection;
// Close sends one close notification and releases both.
// Throws from Open: what TIdIOHandlerStack::Open throws, the TLS family of
// transport/tls/tls_exceptions.h, and EIdSocketError for socket failures
// during the handshake (10060 when the server does not answer within the
// socket time-out). Reads and writes add EIdOSSLUnderlyingCryptoError.
#ifndef BRINDLEPORT_TRANSPORT_TLS_SSL_IO_HANDLER_SOCKET_OPENSSL_H_
#define BRINDLEPORT_TRANSPORT_TLS_SSL_IO_HANDLER_SOCKET_OPENSSL_H_

#include <cstddef>
#include <memory>

#include "transport/ssl_io_handler_base.h"
#include "transport/tls/ssl_options.h"
#include "transport/tls/tls_exceptions.h"

namespace brindleport {

class TIdSSLContext;
class TIdSSLSocket;

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase {
 public:
  // Socket send and receive time-out when ReadTimeout is below 1.
  static constexpr int kDefaultSocketTimeoutMs = 30000;

  TIdSSLIOHandlerSocketOpenSSL();
  // Closes (close notification, then the socket).
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  TIdSSLOptions& SSLOptions() { return ssl_options_; }
  const TIdSSLOptions& SSLOptions() const { return ssl_options_; }

  // On an open socket, false starts the handshake at once and true clears
  // the socket time-outs.
  void SetPassThrough(bool pass_through) override;

  // Any TLS connection of an earlier Open is dropped first.
  void Open() override;
  void Close() noexcept override;
  std::optional<TlsSessionInfo> SessionInfo() const override;

 protected:
  void ConnectClient() override;
  ptrdiff_t RecvRaw(char* buffer, size_t size, int* socket_error) override;
  ptrdiff_t SendRaw(const char* buffer, size_t size, int* socket_error) override;
  // Decrypted bytes held by the library make the connection readable at once.
  bool WaitReadable(int timeout_ms) override;

 private:
  // Makes the context if there is none, then the TLS connection, then the
  // handshake.
  void StartSSL();
  int SocketTimeoutMs() const;
  // True while bytes must go through TLS but no TLS connection exists.
  bool TlsMissing() const { return !PassThrough() && ssl_socket_ == nullptr; }

  TIdSSLOptions ssl_options_;
  std::unique_ptr<TIdSSLContext> context_;
  std::unique_ptr<TIdSSLSocket> ssl_socket_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_SSL_IO_HANDLER_SOCKET_OPENSSL_H_
