// TIdSSLContext: the library's client context made from TIdSSLOptions:
// protocol versions, cipher list, trust anchors and peer verification.
// Internal to the TLS channel.
//
// Throws from the constructor: EIdOSSLCouldNotLoadSSLLibrary,
// EIdOSSLGetMethodError, EIdOSSLCreatingContextError,
// EIdOSSLSettingCipherError.
#ifndef BRINDLEPORT_TRANSPORT_TLS_SSL_CONTEXT_H_
#define BRINDLEPORT_TRANSPORT_TLS_SSL_CONTEXT_H_

#include <openssl/ssl.h>

#include "transport/tls/ssl_options.h"

namespace brindleport {

class TIdSSLContext {
 public:
  // Starts the library on first use in the process.
  explicit TIdSSLContext(const TIdSSLOptions& options);
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  SSL_CTX* Get() const { return context_; }
  // The I/O method for this context's connections.
  const BIO_METHOD* SocketMethod() const { return socket_method_; }

 private:
  SSL_CTX* context_ = nullptr;
  const BIO_METHOD* socket_method_ = nullptr;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_SSL_CONTEXT_H_
