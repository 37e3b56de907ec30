// Windows implementation of the socket layer (Winsock 2). Winsock already
// reports the error numbers the program uses, so codes pass through.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/socket_translation.h"
#include "platform/text_windows.h"

namespace brindleport {
namespace {

// What the system reports in place of a socket error code when a host is
// unreachable.
constexpr int kStatusHostUnreachable = static_cast<int>(0xC000023D);

// Starts Winsock 2.2 once for the process; it stays started until the
// process ends. The initialisation of a function-local static runs under a
// lock, so concurrent first callers wait for the one start-up. Returns 0 or
// the start-up's error code.
int StartWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

int LastError() { return SocketErrorFromErrno(WSAGetLastError(), false); }

std::string NarrowAscii(std::wstring_view wide) {
  std::string text;
  for (wchar_t c : wide) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return text;
}

int SetBlocking(SocketHandle s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return LastError();
  return 0;
}

// Waits for one socket with select(): `write` for room to send (or a
// finished connect), else for data. Returns 1 ready, 0 expired, -1 with the
// error in `*error`. A connect that failed shows in the exception set.
int SelectOne(SocketHandle s, bool write, int timeout_ms, int* error) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval limit{};
  if (timeout_ms > 0) {
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
  }
  const int result = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed,
                            timeout_ms < 0 ? nullptr : &limit);
  if (result == SOCKET_ERROR) {
    *error = LastError();
    return -1;
  }
  return result > 0 ? 1 : 0;
}

int PendingError(SocketHandle s) {
  int error = 0;
  int length = sizeof(error);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return LastError();
  }
  return SocketErrorFromErrno(error, false);
}

}  // namespace

int SocketErrorFromErrno(int errno_value, bool socket_timeouts_set) {
  if (errno_value == WSAEWOULDBLOCK && socket_timeouts_set) return WSAETIMEDOUT;
  return errno_value;
}

int SocketErrorFromResolver(int resolver_code, int errno_value) {
  static_cast<void>(errno_value);
  if (resolver_code == kStatusHostUnreachable) return WSAEHOSTUNREACH;
  return resolver_code;
}

void SetSocketTimeouts(SocketHandle s, int milliseconds) {
  const DWORD value = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof(value));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof(value));
}

int CreateTcpSocket(SocketFamily family, SocketHandle* out) {
  if (int error = StartWinsock()) return error;
  const int domain = family == SocketFamily::kIPv4 ? AF_INET : AF_INET6;
  const SOCKET s = socket(domain, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return LastError();
  // The program starts no children, but a socket must never leak into one.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  *out = s;
  return 0;
}

int SetReuseAddress(SocketHandle s, bool on) {
  const BOOL value = on ? TRUE : FALSE;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&value),
                 sizeof(value)) != 0) {
    return LastError();
  }
  return 0;
}

int SetNoDelay(SocketHandle s) {
  const BOOL value = TRUE;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                 sizeof(value)) != 0) {
    return LastError();
  }
  return 0;
}

int BindSocket(SocketHandle s, SocketFamily family, std::string_view address, uint16_t port) {
  sockaddr_storage storage;
  socklen_t length;
  if (!MakeAddress(family, address, port, &storage, &length)) return WSAEADDRNOTAVAIL;
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) return LastError();
  return 0;
}

int ConnectSocket(SocketHandle s, SocketFamily family, std::string_view address, uint16_t port,
                  int timeout_ms, bool* timed_out) {
  *timed_out = false;
  sockaddr_storage storage;
  socklen_t length;
  if (!MakeAddress(family, address, port, &storage, &length)) return WSAEADDRNOTAVAIL;
  auto* peer = reinterpret_cast<sockaddr*>(&storage);
  if (timeout_ms == 0) {
    return connect(s, peer, length) == 0 ? 0 : LastError();
  }
  if (int error = SetBlocking(s, false)) return error;
  const bool done = connect(s, peer, length) == 0;
  const int connect_error = done ? 0 : WSAGetLastError();
  int result = 0;
  if (!done && connect_error != WSAEWOULDBLOCK) {
    result = SocketErrorFromErrno(connect_error, false);
  } else if (!done) {
    int error = 0;
    const int ready = SelectOne(s, true, timeout_ms > 0 ? timeout_ms : -1, &error);
    if (ready < 0) {
      result = error;
    } else if (ready == 0) {
      *timed_out = true;
    } else {
      result = PendingError(s);
    }
  }
  const int restore = SetBlocking(s, true);
  return result != 0 ? result : (*timed_out ? 0 : restore);
}

int WaitSocketReadable(SocketHandle s, int timeout_ms, int* error) {
  return SelectOne(s, false, timeout_ms, error);
}

ptrdiff_t SocketReceive(SocketHandle s, char* buffer, size_t size, int* error) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1u << 30));
  const int count = recv(s, buffer, chunk, 0);
  if (count == SOCKET_ERROR) {
    *error = LastError();
    return -1;
  }
  return count;
}

ptrdiff_t SocketSend(SocketHandle s, const char* buffer, size_t size, int timeout_ms,
                     int* error) {
  // Each send is made without blocking after a bounded wait for room: a peer
  // that stops reading cannot hold the program past its time-out.
  const int chunk = static_cast<int>(std::min<size_t>(size, 1u << 30));
  for (;;) {
    const int ready = SelectOne(s, true, timeout_ms > 0 ? timeout_ms : -1, error);
    if (ready < 0) return -1;
    if (ready == 0) {
      *error = WSAETIMEDOUT;
      return -1;
    }
    if ((*error = SetBlocking(s, false)) != 0) return -1;
    const int count = send(s, buffer, chunk, 0);
    const int send_error = count == SOCKET_ERROR ? WSAGetLastError() : 0;
    if ((*error = SetBlocking(s, true)) != 0) return -1;
    if (count != SOCKET_ERROR) return count;
    if (send_error != WSAEWOULDBLOCK) {
      *error = SocketErrorFromErrno(send_error, false);
      return -1;
    }
  }
}

void CloseSocket(SocketHandle s) {
  shutdown(s, SD_SEND);
  closesocket(s);
}

std::string HostNameToAscii(std::string_view host) {
  if (IsAscii(host)) return std::string(host);
  const std::wstring wide = Widen(host);
  wchar_t converted[256];
  const int count = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), converted, 256);
  if (count <= 0) return std::string(host);
  return NarrowAscii(std::wstring_view(converted, static_cast<size_t>(count)));
}

int ResolveAddress(std::string_view host, SocketFamily family, std::string* address) {
  if (int error = StartWinsock()) return error;
  const std::wstring name = Widen(HostNameToAscii(host));
  ADDRINFOW hints{};
  hints.ai_family = family == SocketFamily::kIPv4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* result = nullptr;
  const int code = GetAddrInfoW(name.c_str(), nullptr, &hints, &result);
  if (code != 0) return SocketErrorFromResolver(code, 0);
  if (result == nullptr) return WSANO_DATA;
  if (result->ai_family == AF_INET) {
    *address = FormatIPv4(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr);
  } else {
    *address = FormatIPv6(reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr);
  }
  FreeAddrInfoW(result);
  return 0;
}

std::string LocalHostName() {
  if (StartWinsock() != 0) return {};
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace brindleport
