// The socket layer: the only interface between the transport and the
// operating system's sockets and name resolution.
//
// Every failure comes back as a Windows Sockets error code (10061 refused,
// 10060 timed out, 11001 host not found, ...), so the messages and the special
// handling of particular codes stay the same on every system. errno values
// and resolver codes are translated in exactly one function each. Nothing
// here throws.
#ifndef BRINDLEPORT_PLATFORM_SOCKET_H_
#define BRINDLEPORT_PLATFORM_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindleport {

#ifdef _WIN32
using SocketHandle = uintptr_t;  // SOCKET
inline constexpr SocketHandle kInvalidSocket = ~uintptr_t{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// The Windows Sockets codes that callers act on, by name.
inline constexpr int kSocketBadHandle = 10009;          // WSAEBADF
inline constexpr int kSocketWouldBlock = 10035;         // WSAEWOULDBLOCK
inline constexpr int kSocketNotASocket = 10038;         // WSAENOTSOCK
inline constexpr int kSocketAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
inline constexpr int kSocketConnectionAborted = 10053;  // WSAECONNABORTED
inline constexpr int kSocketConnectionReset = 10054;    // WSAECONNRESET
inline constexpr int kSocketNotConnected = 10057;       // WSAENOTCONN
inline constexpr int kSocketShutDown = 10058;           // WSAESHUTDOWN
inline constexpr int kSocketTimedOut = 10060;           // WSAETIMEDOUT
// The resolver's codes: no such host, try again later, a failure it cannot
// recover from, and a name without an address of the family asked for.
inline constexpr int kSocketHostNotFound = 11001;  // WSAHOST_NOT_FOUND
inline constexpr int kSocketTryAgain = 11002;      // WSATRY_AGAIN
inline constexpr int kSocketNoRecovery = 11003;    // WSANO_RECOVERY
inline constexpr int kSocketNoData = 11004;        // WSANO_DATA

// Address families the transport can ask for.
enum class SocketFamily { kIPv4, kIPv6 };

// Sets SO_RCVTIMEO and SO_SNDTIMEO (0 or less: no limit).
void SetSocketTimeouts(SocketHandle s, int milliseconds);

// Creates a blocking TCP socket. Returns 0 or an error code.
int CreateTcpSocket(SocketFamily family, SocketHandle* out);

// Switches SO_REUSEADDR on or off. Returns 0 or an error code.
int SetReuseAddress(SocketHandle s, bool on);

// Switches Nagle's algorithm off (TCP_NODELAY). Returns 0 or an error code.
int SetNoDelay(SocketHandle s);

// Binds to a numeric `address` (empty: the wildcard address) and `port`
// (0: the system chooses). Returns 0 or an error code.
int BindSocket(SocketHandle s, SocketFamily family, std::string_view address,
               uint16_t port);

// Connects to the numeric `address` and `port`. `timeout_ms` 0 makes one
// blocking call; below 0 waits without limit; N > 0 waits at most N ms and
// then sets `*timed_out` and returns 0. The socket is blocking again
// afterwards. Returns 0 or an error code.
int ConnectSocket(SocketHandle s, SocketFamily family, std::string_view address,
                  uint16_t port, int timeout_ms, bool* timed_out);

// Waits until a receive would not block (data, end of stream or an error
// pending). `timeout_ms` below 0 waits without limit, 0 does not wait.
// Returns 1 when readable, 0 when the wait expired, or -1 with `*error` set.
int WaitSocketReadable(SocketHandle s, int timeout_ms, int* error);

// Receives up to `size` bytes. Returns the count, 0 when the peer closed, or
// -1 with `*error` set.
ptrdiff_t SocketReceive(SocketHandle s, char* buffer, size_t size, int* error);

// Sends part or all of `buffer`, never raising SIGPIPE. Waits at most
// `timeout_ms` for room in the send buffer (below 0 or 0: without limit);
// an expired wait is the error 10060. Returns the count sent or -1 with
// `*error` set.
ptrdiff_t SocketSend(SocketHandle s, const char* buffer, size_t size,
                     int timeout_ms, int* error);

// Shuts down the sending direction (result ignored) and closes the socket.
void CloseSocket(SocketHandle s);

// The IDNA (ASCII-compatible) form of a host name. ASCII names, and names
// the converter rejects, come back unchanged (the resolver then reports a
// rejected name as not found, and a certificate cannot match it).
std::string HostNameToAscii(std::string_view host);

// Resolves `host` to the numeric text of its first address of `family`.
// Non-ASCII names are converted to their IDNA form first. IPv4 addresses are
// four decimal numbers; IPv6 addresses are eight hexadecimal groups without
// leading zeros or "::". Returns 0 or an error code.
int ResolveAddress(std::string_view host, SocketFamily family,
                   std::string* address);

// Canonical text of a numeric IPv6 address (eight groups, as above), or
// empty when `text` is not one.
std::string CanonicalIPv6(std::string_view text);

// The local host name, empty when the system has none.
std::string LocalHostName();

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_SOCKET_H_
