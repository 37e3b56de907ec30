#include "transport/tls/ssl_socket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "base/text.h"
#include "platform/socket.h"
#include "transport/io_handler_stack.h"
#include "transport/socket_error.h"
#include "transport/tls/tls_error.h"
#include "transport/tls/tls_exceptions.h"

namespace brindleport {
namespace {

// A distinguished name as RFC 2253 writes it, non-ASCII left as UTF-8.
std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, size > 0 ? static_cast<size_t>(size) : 0);
  BIO_free(bio);
  return text;
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "unknown";
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts));
}

bool IsRetry(const TlsFailure& failure) {
  return failure.category == SSL_ERROR_WANT_READ || failure.category == SSL_ERROR_WANT_WRITE;
}

// The library must not be asked to shut down after these.
bool IsFatal(const TlsFailure& failure) {
  return failure.category == SSL_ERROR_SYSCALL || failure.category == SSL_ERROR_SSL;
}

}  // namespace

TlsPeerName PeerNameForHost(std::string_view host) {
  // "010.0.0.1" and " 10.0.0.1" connect to 10.0.0.1, and a certificate
  // names it so.
  if (std::string ipv4 = CanonicalIPv4(host); !ipv4.empty()) return {ipv4, true};
  std::string ipv6 = CanonicalIPv6(host);
  if (!ipv6.empty()) return {std::move(ipv6), true};
  return {HostNameToAscii(host), false};
}

TIdSSLSocket::TIdSSLSocket(const TIdSSLContext& context, SocketHandle socket,
                           int send_timeout_ms)
    : context_(context) {
  bio_state_.socket = socket;
  bio_state_.send_timeout_ms = send_timeout_ms;
}

TIdSSLSocket::~TIdSSLSocket() { SSL_free(ssl_); }

void TIdSSLSocket::Connect(std::string_view host) {
  ERR_clear_error();
  ssl_ = SSL_new(context_.Get());
  if (ssl_ == nullptr) {
    ERR_clear_error();
    throw EIdOSSLCreatingSessionError(kCreatingSessionMessage);
  }
  BIO* bio = NewSocketBio(context_.SocketMethod(), &bio_state_);
  if (bio == nullptr) RaiseTlsFailure(TlsStep::kFdSet, TakeTlsFailure(ssl_, 0, 0), kFdSetMessage);
  SSL_set_bio(ssl_, bio, bio);

  const TlsPeerName peer = PeerNameForHost(host);
  bool named = false;
  if (peer.numeric) {
    // No server name for an address: the extension carries host names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), peer.name.c_str()) == 1;
  } else if (!peer.name.empty()) {
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set1_host(ssl_, peer.name.c_str()) == 1;
    // Unchecked: a name the extension cannot carry is still matched against
    // the certificate.
    SSL_set_tlsext_host_name(ssl_, peer.name.c_str());
  }
  if (!named) {
    // Without a name to match, any trusted certificate would pass.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    throw EIdOSSLUnderlyingCryptoError(std::string(kConnectMessage) + "\r\n" + TlsErrorText(code),
                                       code);
  }

  // The whole handshake, not each of its reads, is bounded.
  bio_state_.deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bio_state_.send_timeout_ms);
  for (;;) {
    ERR_clear_error();
    bio_state_.last_error = 0;
    const int ret = SSL_connect(ssl_);
    if (ret == 1) {
      bio_state_.deadline.reset();
      return;
    }
    const TlsFailure failure = TakeTlsFailure(ssl_, ret, bio_state_.last_error);
    if (IsRetry(failure)) continue;
    failed_ = IsFatal(failure);
    RaiseTlsFailure(TlsStep::kConnect, failure, kConnectMessage);
  }
}

ptrdiff_t TIdSSLSocket::Recv(char* buffer, size_t size, int* socket_error) {
  const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  // Only the receive is bounded by the caller's deadline; writes keep the
  // socket's own limits.
  bio_state_.deadline = receive_deadline_;
  int ret = 0;
  TlsFailure failure;
  do {
    ERR_clear_error();
    bio_state_.last_error = 0;
    ret = SSL_read(ssl_, buffer, want);
    if (ret > 0) break;
    failure = TakeTlsFailure(ssl_, ret, bio_state_.last_error);
  } while (IsRetry(failure));
  bio_state_.deadline.reset();
  if (ret > 0) return ret;
  if (failure.category == SSL_ERROR_ZERO_RETURN) return 0;
  return ExamineIoFailure(failure, socket_error);
}

ptrdiff_t TIdSSLSocket::Send(const char* buffer, size_t size, int* socket_error) {
  size_t sent = 0;
  while (sent < size) {
    const int chunk = static_cast<int>(std::min<size_t>(size - sent, INT_MAX));
    ERR_clear_error();
    bio_state_.last_error = 0;
    const int ret = SSL_write(ssl_, buffer + sent, chunk);
    if (ret > 0) {
      sent += static_cast<size_t>(ret);
      continue;
    }
    const TlsFailure failure = TakeTlsFailure(ssl_, ret, bio_state_.last_error);
    if (IsRetry(failure)) continue;
    if (failure.category == SSL_ERROR_ZERO_RETURN) return 0;
    return ExamineIoFailure(failure, socket_error);
  }
  return static_cast<ptrdiff_t>(sent);
}

ptrdiff_t TIdSSLSocket::ExamineIoFailure(const TlsFailure& failure, int* socket_error) {
  failed_ = IsFatal(failure);
  if (failure.category == SSL_ERROR_SYSCALL && failure.queue_error == 0) {
    // The peer closed TCP without a close notification. The 1.0 series
    // called that a graceful close, and SMTP's own framing notices a
    // truncated reply.
    if (failure.ret == 0) return 0;
    switch (failure.socket_error) {
      case kSocketConnectionAborted:
      case kSocketConnectionReset:
      case kSocketShutDown:
      case kSocketTimedOut:
        *socket_error = failure.socket_error;
        return -1;
      default:
        RaiseSocketError(failure.socket_error);
    }
  }
  RaiseTlsFailure(TlsStep::kReadWrite, failure, {});
}

bool TIdSSLSocket::HasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

void TIdSSLSocket::Shutdown() noexcept {
  if (ssl_ == nullptr || failed_) return;
  // Before the handshake has finished this sends nothing and fails quietly.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

TlsSessionInfo TIdSSLSocket::SessionInfo() const {
  TlsSessionInfo info;
  info.version = SSL_get_version(ssl_);
  if (const char* cipher = SSL_get_cipher_name(ssl_)) info.cipher = cipher;
  if (const X509* certificate = SSL_get0_peer_certificate(ssl_)) {
    info.subject = NameText(X509_get_subject_name(certificate));
    info.issuer = NameText(X509_get_issuer_name(certificate));
    info.not_after = TimeText(X509_get0_notAfter(certificate));
  }
  return info;
}

}  // namespace brindleport
