// TIdSSLSocket: one TLS connection over a connected socket: the client
// handshake (server name, chain and host name checks), reads, writes and the
// close notification. Owns the library's connection; the socket and the
// context stay their owners'. Internal to the TLS channel.
//
// Throws the TLS exception family and EIdSocketError, as each call says.
#ifndef BRINDLEPORT_TRANSPORT_TLS_SSL_SOCKET_H_
#define BRINDLEPORT_TRANSPORT_TLS_SSL_SOCKET_H_

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "transport/tls/socket_bio.h"
#include "transport/ssl_io_handler_base.h"
#include "transport/tls/ssl_context.h"
#include "transport/tls/tls_error.h"

namespace brindleport {

// How the server's certificate is matched: a DNS name (also sent as the
// server name) or, for numeric host text, an IP address (no server name).
struct TlsPeerName {
  std::string name;  // ASCII: the IDNA form of a DNS name, or a canonical address
  bool numeric = false;
};
TlsPeerName PeerNameForHost(std::string_view host);

class TIdSSLSocket {
 public:
  // `context` must outlive this object; `send_timeout_ms` bounds each wait
  // for room to send.
  TIdSSLSocket(const TIdSSLContext& context, SocketHandle socket, int send_timeout_ms);
  // Frees the connection without sending anything.
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  // The client handshake for `host`, complete within the send time-out as a
  // whole, however the server paces its bytes. Nothing of the session is sent unless
  // it returns. Throws EIdOSSLCreatingSessionError, EIdOSSLFDSetError,
  // EIdOSSLUnderlyingCryptoError (protocol, chain or host name failure),
  // EIdOSSLConnectError (peer closed TCP) or EIdSocketError.
  void Connect(std::string_view host);

  // The point by which a Recv must be complete (none: each socket wait is
  // bounded by the socket's own time-out).
  void SetReceiveDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    receive_deadline_ = deadline;
  }

  // Byte count, 0 when the peer ended the session, or -1 with a socket code
  // the line transport handles itself (10053, 10054, 10058, 10060). Throws
  // EIdSocketError for other socket codes and the TLS family for TLS faults.
  ptrdiff_t Recv(char* buffer, size_t size, int* socket_error);
  // Writes all of `size` bytes; same results and failures as Recv.
  ptrdiff_t Send(const char* buffer, size_t size, int* socket_error);
  // The version, cipher and server certificate of the finished handshake.
  TlsSessionInfo SessionInfo() const;
  // True when decrypted bytes wait inside the library.
  bool HasPending() const;
  // Sends the close notification once; the peer's is not awaited.
  void Shutdown() noexcept;

 private:
  // Applies the read/write rules to a failure: returns 0 or -1, or raises.
  ptrdiff_t ExamineIoFailure(const TlsFailure& failure, int* socket_error);

  const TIdSSLContext& context_;
  SocketBioState bio_state_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;  // a fatal error happened; no close notification then
  std::optional<std::chrono::steady_clock::time_point> receive_deadline_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_SSL_SOCKET_H_
