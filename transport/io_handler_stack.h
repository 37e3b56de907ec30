// TIdIOHandlerStack: the plain TCP transport. It owns one socket, opens it
// (resolve, bind, connect within ConnectTimeout) and moves bytes through it
// for the line transport of TIdIOHandler.
//
// Throws from Open: EIdSocketError (socket, resolver and connect codes),
// EIdConnectTimeout, EIdConnectException, EIdCouldNotBindSocket,
// EIdInvalidPortRange, EIdCanNotBindPortInRange, EIdIPVersionUnsupported,
// and whatever ConnectClient raises.
#ifndef BRINDLEPORT_TRANSPORT_IO_HANDLER_STACK_H_
#define BRINDLEPORT_TRANSPORT_IO_HANDLER_STACK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "platform/socket.h"
#include "transport/io_handler.h"

namespace brindleport {

BRINDLEPORT_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdConnectException, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdIPVersionUnsupported, EIdException);

inline constexpr const char kConnectTimeoutMessage[] =
    "接続がタイムアウトしました。";
inline constexpr const char kCouldNotBindMessage[] =
    "ソケットをバインドできませんでした。アドレスとポートは既に使われています。";
inline constexpr const char kIPVersionUnsupportedMessage[] =
    "要求した IP バージョン/アドレス ファミリはサポートされていません。";

enum TIdIPVersion { Id_IPv4, Id_IPv6 };
enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

// True for four "."-separated decimal fields of 0 to 255 (blanks around a
// field allowed, leading zeros read as decimal), nothing after the fourth.
bool IsIP(std::string_view text);

// Host text to numeric address: "LOCALHOST" in any case is the loopback
// address and numeric text is used as it is, both without a look-up;
// anything else is resolved (first address only). Throws EIdSocketError.
std::string ResolveHost(std::string_view host, TIdIPVersion ip_version);

class TIdIOHandlerStack : public TIdIOHandler {
 public:
  TIdIOHandlerStack() = default;
  // Closes the socket.
  ~TIdIOHandlerStack() override;

  TIdIPVersion IPVersion() const { return ip_version_; }
  void SetIPVersion(TIdIPVersion version) { ip_version_ = version; }
  // Local address and port to bind; empty and 0 let the system choose.
  const std::string& BoundIP() const { return bound_ip_; }
  void SetBoundIP(std::string ip) { bound_ip_ = std::move(ip); }
  uint16_t BoundPort() const { return bound_port_; }
  void SetBoundPort(uint16_t port) { bound_port_ = port; }
  // With BoundPort 0 and both ends non-zero: the local ports to try, from
  // the maximum down.
  uint16_t BoundPortMin() const { return bound_port_min_; }
  void SetBoundPortMin(uint16_t port) { bound_port_min_ = port; }
  uint16_t BoundPortMax() const { return bound_port_max_; }
  void SetBoundPortMax(uint16_t port) { bound_port_max_ = port; }
  TIdReuseSocket ReuseSocket() const { return reuse_socket_; }
  void SetReuseSocket(TIdReuseSocket reuse) { reuse_socket_ = reuse; }

  // Resets the state, then (when Host is set and Port above 0) creates,
  // binds and connects the socket and calls ConnectClient. On failure the
  // socket may stay allocated; the caller closes the transport.
  void Open() override;
  void Close() noexcept override;

  // The connected socket, kInvalidSocket when there is none.
  brindleport::SocketHandle SocketHandle() const { return socket_; }

 protected:
  // Called by Open right after the TCP connection exists. The plain
  // transport does nothing; the TLS transport performs its handshake.
  virtual void ConnectClient() {}

  bool HasSocket() const override { return socket_ != kInvalidSocket; }
  // Byte count, 0 when the peer closed, or -1 with a Windows Sockets code.
  ptrdiff_t RecvRaw(char* buffer, size_t size, int* socket_error) override;
  // Byte count (possibly part of `size`) or -1 with a Windows Sockets code;
  // a send that cannot progress within ReadTimeout fails with 10060.
  ptrdiff_t SendRaw(const char* buffer, size_t size,
                    int* socket_error) override;
  // True when a receive would not block within `timeout_ms` (<0: no limit,
  // 0: do not wait). Throws EIdSocketError when the wait itself fails.
  bool WaitReadable(int timeout_ms) override;

 private:
  void Bind(SocketFamily family);
  void ConnectSocketWithin(SocketFamily family, const std::string& address);

  TIdIPVersion ip_version_ = Id_IPv4;
  std::string bound_ip_;
  uint16_t bound_port_ = 0;
  uint16_t bound_port_min_ = 0;
  uint16_t bound_port_max_ = 0;
  TIdReuseSocket reuse_socket_ = rsOSDependent;
  brindleport::SocketHandle socket_ = kInvalidSocket;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_IO_HANDLER_STACK_H_
