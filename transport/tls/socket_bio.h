// The library's view of our socket: a BIO whose reads and writes go through
// the platform socket layer. So TLS traffic uses the same sends as plain
// traffic (never SIGPIPE, bounded waits for room) and every socket failure
// comes back as a Windows Sockets code. Internal to the TLS channel.
#ifndef BRINDLEPORT_TRANSPORT_TLS_SOCKET_BIO_H_
#define BRINDLEPORT_TRANSPORT_TLS_SOCKET_BIO_H_

#include <openssl/bio.h>

#include <chrono>
#include <optional>

#include "platform/socket.h"

namespace brindleport {

// What one TLS connection's BIO works on and reports back.
struct SocketBioState {
  SocketHandle socket = kInvalidSocket;
  int send_timeout_ms = 0;  // limit of a wait for room to send
  int last_error = 0;       // Windows Sockets code of the last failed read or write
  bool eof = false;         // a read found the peer's end of stream
  // When set, every read and write ends by then (10060 after it): one
  // handshake or one record cannot be stretched by a trickling peer.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The method table; made once, by LoadOpenSSLLibrary.
BIO_METHOD* NewSocketBioMethod();

// A BIO of `method` over `state`, which must outlive it. Null on failure.
BIO* NewSocketBio(const BIO_METHOD* method, SocketBioState* state);

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_SOCKET_BIO_H_
