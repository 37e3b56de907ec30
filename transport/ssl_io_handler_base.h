// TIdSSLIOHandlerSocketBase: a TCP transport that can encrypt. The session
// layer recognises a TLS transport by this class and switches PassThrough
// before opening it. No TLS code lives here; the TLS channel derives from it.
#ifndef BRINDLEPORT_TRANSPORT_SSL_IO_HANDLER_BASE_H_
#define BRINDLEPORT_TRANSPORT_SSL_IO_HANDLER_BASE_H_

#include "transport/io_handler_stack.h"

namespace brindleport {

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  // True: bytes pass unencrypted. False: the transport encrypts, and Open
  // performs the TLS handshake right after the TCP connection exists.
  bool PassThrough() const { return pass_through_; }
  virtual void SetPassThrough(bool pass_through) {
    pass_through_ = pass_through;
  }

 private:
  bool pass_through_ = false;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_SSL_IO_HANDLER_BASE_H_
