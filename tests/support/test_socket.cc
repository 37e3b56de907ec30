/*
 * Wraps the socket calls the test fixtures use behind one Socket type, an intptr_t that holds a
 * POSIX descriptor or a Windows SOCKET. The anonymous namespace hides the platform differences:
 * how sockets are made, closed and checked, and how interrupted calls are seen. S maps every
 * failed creation to kNoSocket, so callers test one value on both systems. Listening throws on
 * failure, the other calls return kNoSocket, false or -1, and reads and sends retry calls cut
 * short by a signal.
 */
#include "tests/support/test_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <stdexcept>

namespace brindleport::test {
namespace {

#ifdef _WIN32
using Native = SOCKET;
using Length = int;
constexpr int kSendFlags = 0;
void CloseNative(Native s) { closesocket(s); }
Native NewSocket(int family) {
  // WSAStartup runs once, when the first socket is made, through a function-local static. If it
  // failed, every later call returns INVALID_SOCKET.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  return socket(family, SOCK_STREAM, IPPROTO_TCP);
}
bool Valid(Native s) { return s != INVALID_SOCKET; }
bool Interrupted() { return false; }
#else
using Native = int;
using Length = socklen_t;
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE and
// ending the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
void CloseNative(Native s) { close(s); }
Native NewSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool Valid(Native s) { return s >= 0; }
bool Interrupted() { return errno == EINTR; }
#endif

Native N(Socket s) { return static_cast<Native>(s); }
Socket S(Native s) { return Valid(s) ? static_cast<Socket>(s) : kNoSocket; }

}  // namespace

Socket ListenOnLoopback(bool ipv6, int backlog, uint16_t* port) {
  const Native s = NewSocket(ipv6 ? AF_INET6 : AF_INET);
  if (!Valid(s)) throw std::runtime_error("test server: socket failed");
  // sockaddr_storage has room for either address family, and getsockname later writes into the
  // same storage.
  sockaddr_storage storage{};
  Length length;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    CloseNative(s);
    throw std::runtime_error("test server: cannot listen on loopback");
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return S(s);
}

Socket ConnectToLoopback(uint16_t port) {
  const Native s = NewSocket(AF_INET);
  if (!Valid(s)) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    CloseNative(s);
    return kNoSocket;
  }
  return S(s);
}

Socket Accept(Socket listener) {
  const Native s = accept(N(listener), nullptr, nullptr);
  if (!Valid(s)) return kNoSocket;
#ifndef _WIN32
  // The accepted descriptor gets close-on-exec here, like the sockets NewSocket makes.
  fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  const int one = 1;
  // TCP_NODELAY sends each small write at once, which lets SendBytewise put one byte in each
  // segment.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return S(s);
}

bool WaitReadable(Socket s, int timeout_ms) {
#ifdef _WIN32
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(N(s), &ready);
  // Splits the milliseconds for timeval: 1500 ms becomes 1 s and 500000 µs.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &ready, nullptr, nullptr, &limit) > 0;
#else
  pollfd entry{N(s), POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
#endif
}

ptrdiff_t Receive(Socket s, char* buffer, size_t size) {
  for (;;) {
    const auto count = recv(N(s), buffer, static_cast<int>(size), 0);
    // On Windows, Interrupted always returns false, so nothing is retried there.
    if (count < 0 && Interrupted()) continue;
    return count < 0 ? -1 : static_cast<ptrdiff_t>(count);
  }
}

bool SendAll(Socket s, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const auto count = send(N(s), data + sent, static_cast<int>(size - sent), kSendFlags);
    if (count < 0 && Interrupted()) continue;
    // A send that returns zero also counts as a failure, which keeps the loop from spinning.
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

void SetIoTimeouts(Socket s, int milliseconds) {
#ifdef _WIN32
  // Windows takes the time-out as a DWORD of milliseconds. POSIX takes a timeval, so 2500 ms
  // becomes 2 s and 500000 µs.
  const DWORD value = static_cast<DWORD>(milliseconds);
#else
  const timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
#endif
  setsockopt(N(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  setsockopt(N(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

void SetResetOnClose(Socket s) {
  // Linger on with a linger time of 0 makes the next close abort the connection with RST.
  const linger option{1, 0};
  setsockopt(N(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof(option));
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) CloseNative(N(s));
}

}  // namespace brindleport::test
