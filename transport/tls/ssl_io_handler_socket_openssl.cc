#include "transport/tls/ssl_io_handler_socket_openssl.h"

#include "platform/socket.h"
#include "transport/tls/ssl_context.h"
#include "transport/tls/ssl_socket.h"

namespace brindleport {

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL() = default;

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() { Close(); }

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool pass_through) {
  const bool was = PassThrough();
  TIdSSLIOHandlerSocketBase::SetPassThrough(pass_through);
  if (SocketHandle() == kInvalidSocket || pass_through == was) return;
  if (pass_through) {
    SetSocketTimeouts(SocketHandle(), 0);
  } else if (ssl_socket_ == nullptr) {
    StartSSL();
  }
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
  ssl_socket_.reset();
  TIdSSLIOHandlerSocketBase::Open();
}

void TIdSSLIOHandlerSocketOpenSSL::Close() noexcept {
  if (ssl_socket_ != nullptr) {
    // The socket may already be gone when the peer ended the connection.
    if (SocketHandle() != kInvalidSocket) ssl_socket_->Shutdown();
    ssl_socket_.reset();
  }
  context_.reset();
  TIdSSLIOHandlerSocketBase::Close();
}

std::optional<TlsSessionInfo> TIdSSLIOHandlerSocketOpenSSL::SessionInfo() const {
  if (ssl_socket_ == nullptr) return std::nullopt;
  return ssl_socket_->SessionInfo();
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectClient() {
  if (!PassThrough()) StartSSL();
}

int TIdSSLIOHandlerSocketOpenSSL::SocketTimeoutMs() const {
  return ReadTimeout() < 1 ? kDefaultSocketTimeoutMs : ReadTimeout();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  // The library starts here, on the first handshake, so a plain session
  // never pays for it.
  if (context_ == nullptr) context_ = std::make_unique<TIdSSLContext>(ssl_options_);
  // Bounds every single read and write of the handshake and the session, so
  // a server that accepts TCP and then says nothing cannot hold us.
  const int timeout_ms = SocketTimeoutMs();
  SetSocketTimeouts(SocketHandle(), timeout_ms);
  ssl_socket_ = std::make_unique<TIdSSLSocket>(*context_, SocketHandle(), timeout_ms);
  ssl_socket_->Connect(Host());
}

ptrdiff_t TIdSSLIOHandlerSocketOpenSSL::RecvRaw(char* buffer, size_t size, int* socket_error) {
  if (PassThrough()) return TIdSSLIOHandlerSocketBase::RecvRaw(buffer, size, socket_error);
  if (TlsMissing()) {
    // "Not connected": bytes meant for TLS never go out in the clear.
    *socket_error = kSocketNotConnected;
    return -1;
  }
  ssl_socket_->SetReceiveDeadline(ReceiveDeadline());
  return ssl_socket_->Recv(buffer, size, socket_error);
}

ptrdiff_t TIdSSLIOHandlerSocketOpenSSL::SendRaw(const char* buffer, size_t size,
                                                int* socket_error) {
  if (PassThrough()) return TIdSSLIOHandlerSocketBase::SendRaw(buffer, size, socket_error);
  if (TlsMissing()) {
    *socket_error = kSocketNotConnected;
    return -1;
  }
  return ssl_socket_->Send(buffer, size, socket_error);
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitReadable(int timeout_ms) {
  if (!PassThrough() && ssl_socket_ != nullptr && ssl_socket_->HasPending()) return true;
  return TIdSSLIOHandlerSocketBase::WaitReadable(timeout_ms);
}

}  // namespace brindleport
