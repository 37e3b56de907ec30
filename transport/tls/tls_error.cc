#include "transport/tls/tls_error.h"

#include <openssl/err.h>

#include "transport/socket_error.h"
#include "transport/tls/tls_exceptions.h"

namespace brindleport {
namespace {

// Text, then CR LF, then the detail; the detail alone without a text.
std::string Joined(std::string_view message, std::string_view detail) {
  std::string joined(message);
  if (!joined.empty()) joined += "\r\n";
  joined += detail;
  return joined;
}

[[noreturn]] void RaiseForStep(TlsStep step, std::string message, const TlsFailure& failure) {
  switch (step) {
    case TlsStep::kConnect:
      throw EIdOSSLConnectError(std::move(message), failure.category, failure.ret);
    case TlsStep::kFdSet:
      throw EIdOSSLFDSetError(std::move(message), failure.category, failure.ret);
    case TlsStep::kDataBinding:
      throw EIdOSSLDataBindingError(std::move(message), failure.category, failure.ret);
    case TlsStep::kReadWrite:
      break;
  }
  throw EIdOpenSSLAPISSLError(std::move(message), failure.category, failure.ret);
}

}  // namespace

std::string TlsErrorText(unsigned long code) {
  char text[160];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

TlsFailure TakeTlsFailure(const SSL* ssl, int ret, int socket_error) {
  TlsFailure failure;
  failure.category = SSL_get_error(ssl, ret);
  failure.ret = ret;
  failure.queue_error = ERR_peek_error();
  failure.socket_error = socket_error;
  ERR_clear_error();
  // OpenSSL 3 reports a TCP close inside a TLS exchange as a protocol error;
  // the 1.0 series reported it as a system-call failure with return value 0,
  // and the EOF message and the graceful close mid-session depend on that.
  if (failure.category == SSL_ERROR_SSL && ERR_GET_LIB(failure.queue_error) == ERR_LIB_SSL &&
      ERR_GET_REASON(failure.queue_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    failure.category = SSL_ERROR_SYSCALL;
    failure.ret = 0;
    failure.queue_error = 0;
  }
  return failure;
}

void RaiseTlsFailure(TlsStep step, const TlsFailure& failure, std::string_view message) {
  const bool queued = failure.queue_error != 0;
  if (failure.category == SSL_ERROR_SSL || (failure.category == SSL_ERROR_SYSCALL && queued)) {
    throw EIdOSSLUnderlyingCryptoError(Joined(message, TlsErrorText(failure.queue_error)),
                                       failure.queue_error);
  }
  if (failure.category == SSL_ERROR_SYSCALL) {
    if (failure.ret == 0) RaiseForStep(step, Joined(message, kProtocolEofMessage), failure);
    RaiseSocketError(failure.socket_error);
  }
  RaiseForStep(step, Joined(message, TlsErrorText(static_cast<unsigned long>(failure.category))),
               failure);
}

}  // namespace brindleport
