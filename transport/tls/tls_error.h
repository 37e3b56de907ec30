// Turns a failed TLS call into the exception the user sees. The library's
// error queue, its error category for the call and the socket's last error
// are read in one place (TakeTlsFailure) and mapped in one place
// (RaiseTlsFailure). Internal to the TLS channel.
#ifndef BRINDLEPORT_TRANSPORT_TLS_TLS_ERROR_H_
#define BRINDLEPORT_TRANSPORT_TLS_TLS_ERROR_H_

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace brindleport {

// The step that failed; it names the class raised when neither the error
// queue nor the socket decides.
enum class TlsStep {
  kConnect,      // EIdOSSLConnectError
  kFdSet,        // EIdOSSLFDSetError
  kDataBinding,  // EIdOSSLDataBindingError
  kReadWrite,    // EIdOpenSSLAPISSLError
};

// Everything the mapping needs about one failed call.
struct TlsFailure {
  int category = SSL_ERROR_NONE;  // SSL_get_error's answer
  int ret = 0;                    // the call's return value
  unsigned long queue_error = 0;  // oldest error in the queue, 0 when empty
  int socket_error = 0;           // Windows Sockets code of the last socket failure
};

// Collects the failure of the call on `ssl` that returned `ret`, and empties
// the error queue so that nothing stale reaches the next call.
TlsFailure TakeTlsFailure(const SSL* ssl, int ret, int socket_error);

// Raises the failure: EIdOSSLUnderlyingCryptoError for a queued library
// error, the step's class with the EOF text when the peer closed TCP,
// EIdSocketError for a socket failure, else the step's class with the
// library's text for the category. `message` leads each message (CR LF
// after it) unless it is empty.
[[noreturn]] void RaiseTlsFailure(TlsStep step, const TlsFailure& failure,
                                  std::string_view message);

// The library's one-line text for a packed error code, at most 159 bytes.
std::string TlsErrorText(unsigned long code);

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_TLS_ERROR_H_
