// TIdSSLIOHandlerSocketBase: a TCP transport that can encrypt. The session
// layer recognises a TLS transport by this class and switches PassThrough
// before opening it. No TLS code lives here; the TLS channel derives from it.
#ifndef BRINDLEPORT_TRANSPORT_SSL_IO_HANDLER_BASE_H_
#define BRINDLEPORT_TRANSPORT_SSL_IO_HANDLER_BASE_H_

#include <optional>
#include <string>

#include "transport/io_handler_stack.h"

namespace brindleport {

// What an administrator checks about a TLS session.
struct TlsSessionInfo {
  std::string version;    // "TLSv1.3"
  std::string cipher;     // "TLS_AES_256_GCM_SHA384"
  std::string subject;    // the server certificate's, RFC 2253 form, UTF-8
  std::string issuer;
  std::string not_after;  // "2027-01-31 12:00:00 UTC"
};

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  // True: bytes pass unencrypted. False: the transport encrypts, and Open
  // performs the TLS handshake right after the TCP connection exists.
  bool PassThrough() const { return pass_through_; }
  virtual void SetPassThrough(bool pass_through) {
    pass_through_ = pass_through;
  }
  // The established TLS session; nullopt when there is none.
  virtual std::optional<TlsSessionInfo> SessionInfo() const { return std::nullopt; }

 private:
  bool pass_through_ = false;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_SSL_IO_HANDLER_BASE_H_
