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

// Local socket settings; a client keeps its own and copies them into its
// transport.
struct TIdSocketSettings {
  TIdIPVersion ip_version = Id_IPv4;
  // Local address and port to bind; empty and 0 let the system choose.
  std::string bound_ip;
  uint16_t bound_port = 0;
  // With bound_port 0 and both ends non-zero: the local ports to try, from
  // the maximum down.
  uint16_t bound_port_min = 0;
  uint16_t bound_port_max = 0;
  // The address-reuse option is switched on only for rsTrue.
  TIdReuseSocket reuse_socket = rsOSDependent;
};

// The plain dotted form ("10.0.0.1") of four "."-separated decimal fields of
// 0 to 255 (blanks around a field allowed, leading zeros read as decimal),
// nothing after the fourth; empty for any other text.
std::string CanonicalIPv4(std::string_view text);
// CanonicalIPv4 accepts `text`.
bool IsIP(std::string_view text);

// Host text to numeric address: "LOCALHOST" in any case is the loopback
// address and numeric text is used as it is, both without a look-up;
// anything else is resolved (first address only). Throws EIdSocketError.
std::string ResolveHost(std::string_view host, TIdIPVersion ip_version);

// Where a transport connects: the socket's family and the numeric address.
struct TIdPeerAddress {
  SocketFamily family;
  std::string address;
};

// Looks up the first address of one family, as ResolveAddress does.
using AddressResolver = int (*)(std::string_view host, SocketFamily family,
                                std::string* address);

// The peer for `host`. Id_IPv6 takes ResolveHost's IPv6 address. Id_IPv4
// takes ResolveHost's IPv4 address first; only an IPv6 literal, or a name
// that has no IPv4 address but has an IPv6 one, gives IPv6. Throws
// EIdSocketError (the IPv4 look-up's code when neither is found) and
// EIdIPVersionUnsupported.
TIdPeerAddress ResolvePeer(std::string_view host, TIdIPVersion ip_version,
                           AddressResolver resolve = ResolveAddress);

class TIdIOHandlerStack : public TIdIOHandler {
 public:
  TIdIOHandlerStack() = default;
  // Closes the socket.
  ~TIdIOHandlerStack() override;

  const TIdSocketSettings& SocketSettings() const { return socket_settings_; }
  TIdSocketSettings& MutableSocketSettings() { return socket_settings_; }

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

  TIdSocketSettings socket_settings_;
  brindleport::SocketHandle socket_ = kInvalidSocket;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_IO_HANDLER_STACK_H_
