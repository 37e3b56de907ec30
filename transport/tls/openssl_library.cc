#include "transport/tls/openssl_library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "transport/tls/socket_bio.h"
#include "transport/tls/tls_exceptions.h"

namespace brindleport {

const BIO_METHOD* LoadOpenSSLLibrary() {
  // The one process-wide state of the TLS channel; it lives until exit, as
  // the library itself does.
  static std::mutex mutex;
  static BIO_METHOD* socket_method = nullptr;

  std::lock_guard<std::mutex> lock(mutex);
  if (socket_method != nullptr) return socket_method;
  // The library's own locking has been built in since 1.1, so unlike the 1.0
  // series there are no lock callbacks to install. No clean-up at exit: it
  // frees every cached algorithm one by one, which costs a short-lived
  // process more than its handshake's signature check, just before the
  // system takes the memory back anyway.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                           OPENSSL_INIT_NO_ATEXIT,
                       nullptr) != 1) {
    ERR_clear_error();
    throw EIdOSSLCouldNotLoadSSLLibrary(kLoadLibraryMessage);
  }
  socket_method = NewSocketBioMethod();
  if (socket_method == nullptr) {
    ERR_clear_error();
    throw EIdOSSLCouldNotLoadSSLLibrary(kLoadLibraryMessage);
  }
  return socket_method;
}

}  // namespace brindleport
