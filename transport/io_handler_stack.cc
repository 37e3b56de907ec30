/*
 * Turns host text into a peer address, opens a TCP socket to it and moves bytes through it for
 * TIdIOHandler. Open runs ResolvePeer, which relies on ResolveHost and CanonicalIPv4, then creates
 * the socket, binds it with Bind, connects with ConnectSocketWithin and hands over to
 * ConnectClient. RecvRaw, SendRaw and WaitReadable then work on the socket_ handle that Open left
 * set, and Close and the destructor release it.
 */
#include "transport/io_handler_stack.h"

#include <cstdio>

#include "base/number.h"
#include "base/text.h"
#include "platform/socket.h"
#include "transport/socket_error.h"

namespace brindleport {
namespace {

// snprintf truncates to 159 characters plus the terminator, so an over-long message is cut instead
// of overflowing the buffer.
std::string PortRangeText(const char* format, int minimum, int maximum) {
  char text[160];
  std::snprintf(text, sizeof(text), format, minimum, maximum);
  return text;
}

SocketFamily FamilyOf(TIdIPVersion version) {
  switch (version) {
    case Id_IPv4: return SocketFamily::kIPv4;
    case Id_IPv6: return SocketFamily::kIPv6;
  }
  throw EIdIPVersionUnsupported(kIPVersionUnsupportedMessage);
}

}  // namespace

std::string CanonicalIPv4(std::string_view text) {
  std::string canonical;
  for (int field = 0; field < 4; ++field) {
    const size_t dot = text.find('.');
    // Fields 0 to 2 need a following dot and the fourth must have none: "1.2.3" fails at field 2
    // and "1.2.3.4.5" fails at field 3.
    if ((field < 3) == (dot == std::string_view::npos)) return {};
    const std::optional<uint64_t> value = ParseDigits(TrimControls(text.substr(0, dot)), 10, 255);
    if (!value) return {};
    if (field > 0) canonical += '.';
    // Re-printing the parsed number drops leading zeros and blanks, so " 010" becomes "10".
    canonical += std::to_string(*value);
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return canonical;
}

bool IsIP(std::string_view text) { return !CanonicalIPv4(text).empty(); }

std::string ResolveHost(std::string_view host, TIdIPVersion ip_version) {
  const SocketFamily family = FamilyOf(ip_version);
  const bool localhost = EqualsIgnoringAsciiCase(host, "LOCALHOST");
  if (family == SocketFamily::kIPv4) {
    if (localhost) return "127.0.0.1";
    // Numeric text is used as it is; the fields are rewritten only so that
    // leading zeros and blanks reach the system as plain decimal.
    std::string canonical = CanonicalIPv4(host);
    if (!canonical.empty()) return canonical;
  } else {
    if (localhost) return "::1";
    std::string canonical = CanonicalIPv6(host);
    if (!canonical.empty()) return canonical;
  }
  std::string address;
  if (int error = ResolveAddress(host, family, &address)) RaiseSocketError(error);
  return address;
}

TIdPeerAddress ResolvePeer(std::string_view host, TIdIPVersion ip_version,
                           AddressResolver resolve) {
  const SocketFamily family = FamilyOf(ip_version);
  if (family == SocketFamily::kIPv6 || IsIP(host) ||
      EqualsIgnoringAsciiCase(host, "LOCALHOST")) {
    return {family, ResolveHost(host, ip_version)};
  }
  // Under Id_IPv4 an IPv6 literal still connects over IPv6 instead of failing the IPv4 look-up.
  std::string address = CanonicalIPv6(host);
  if (!address.empty()) return {SocketFamily::kIPv6, address};
  // IPv4 first, so a name with an IPv4 address connects exactly as it
  // always did.
  const int error = resolve(host, SocketFamily::kIPv4, &address);
  if (error == 0) return {SocketFamily::kIPv4, address};
  const bool no_ipv4_address = error == kSocketHostNotFound || error == kSocketNoData;
  // Only a "host not found" or "no data" answer leads to an IPv6 try. Any other IPv4 failure, or a
  // failed IPv6 look-up, raises the IPv4 code.
  if (no_ipv4_address && resolve(host, SocketFamily::kIPv6, &address) == 0) {
    return {SocketFamily::kIPv6, address};
  }
  RaiseSocketError(error);
}

// The call is qualified; during destruction it would resolve to this class's Close either way.
TIdIOHandlerStack::~TIdIOHandlerStack() { TIdIOHandlerStack::Close(); }

void TIdIOHandlerStack::Open() {
  // The state is reset and the transport marked opened before anything can throw. A socket left
  // from an earlier Open is closed before socket_ is replaced.
  ResetState();
  SetOpened(true);
  if (socket_ != kInvalidSocket) {
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
  // With no host or a non-positive port, Open ends here: the transport is opened but has no
  // socket.
  if (Host().empty() || Port() <= 0) return;
  // Resolved before the socket exists: the address decides its family.
  const TIdPeerAddress peer = ResolvePeer(Host(), socket_settings_.ip_version);
  if (int error = CreateTcpSocket(peer.family, &socket_)) RaiseSocketError(error);
  Bind(peer.family);
  // Every command is one write that waits for its reply; Nagle's algorithm
  // would hold its last segment for the peer's delayed acknowledgement.
  SetNoDelay(socket_);
  ConnectSocketWithin(peer.family, peer.address);
  ConnectClient();
}

void TIdIOHandlerStack::Bind(SocketFamily family) {
  const TIdSocketSettings& local = socket_settings_;
  SetReuseAddress(socket_, local.reuse_socket == rsTrue);
  // A range is used only when no fixed port is set and both ends are non-zero. Otherwise the
  // single bound_port is bound, and 0 lets the system choose.
  if (local.bound_port == 0 && local.bound_port_min != 0 && local.bound_port_max != 0) {
    if (local.bound_port_max < local.bound_port_min) {
      throw EIdInvalidPortRange(PortRangeText("ポート範囲 (%d - %d) が無効です",
                                              local.bound_port_min, local.bound_port_max));
    }
    // Ports are tried from the top down. With min 5000 and max 5002 the order is 5002, 5001, 5000,
    // and the first successful bind wins.
    for (int port = local.bound_port_max; port >= local.bound_port_min; --port) {
      if (BindSocket(socket_, family, local.bound_ip, static_cast<uint16_t>(port)) == 0) return;
    }
    throw EIdCanNotBindPortInRange(PortRangeText("ポート範囲 (%d - %d) にバインドできません",
                                                 local.bound_port_min, local.bound_port_max));
  }
  if (BindSocket(socket_, family, local.bound_ip, local.bound_port) != 0) {
    throw EIdCouldNotBindSocket(kCouldNotBindMessage);
  }
}

void TIdIOHandlerStack::ConnectSocketWithin(SocketFamily family,
                                            const std::string& address) {
  // Ports above 65535 would be truncated by the uint16_t cast below, so they fail here first.
  if (Port() > 65535) RaiseSocketError(kSocketAddressNotAvailable);
  const int timeout = ConnectTimeout();
  bool timed_out = false;
  const int error = ConnectSocket(socket_, family, address,
                                  static_cast<uint16_t>(Port()),
                                  timeout < 0 ? -1 : timeout, &timed_out);
  if (timed_out) {
    // The socket is closed before throwing, so a timed-out transport is left without one.
    Close();
    throw EIdConnectTimeout(kConnectTimeoutMessage);
  }
  if (error == 0) return;
  // A limited connect reports a bad handle as a failed connect attempt
  // rather than as a socket error.
  if (timeout != 0 && (error == kSocketBadHandle || error == kSocketNotASocket)) {
    throw EIdConnectException(WSTranslateSocketErrorMsg(error));
  }
  RaiseSocketError(error);
}

void TIdIOHandlerStack::Close() noexcept {
  if (socket_ != kInvalidSocket) {
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
  SetOpened(false);
}

ptrdiff_t TIdIOHandlerStack::RecvRaw(char* buffer, size_t size,
                                     int* socket_error) {
  return SocketReceive(socket_, buffer, size, socket_error);
}

ptrdiff_t TIdIOHandlerStack::SendRaw(const char* buffer, size_t size,
                                     int* socket_error) {
  if (socket_ == kInvalidSocket) {
    *socket_error = kSocketNotConnected;
    return -1;
  }
  return SocketSend(socket_, buffer, size, ReadTimeout(), socket_error);
}

bool TIdIOHandlerStack::WaitReadable(int timeout_ms) {
  // With no socket it returns true at once instead of waiting.
  if (socket_ == kInvalidSocket) return true;
  int error = 0;
  const int ready = WaitSocketReadable(socket_, timeout_ms, &error);
  // A negative result means the wait itself failed and is raised; 0 means the time ran out and
  // gives false.
  if (ready < 0) RaiseSocketError(error);
  return ready > 0;
}

}  // namespace brindleport
