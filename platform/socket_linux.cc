// Linux implementation of the socket layer.
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/socket_translation.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never below 0.
int RemainingMs(Clock::time_point deadline) {
  // Truncates toward zero, so a deadline 0.7 ms away already gives 0; a passed deadline gives a
  // negative count, clamped so poll() never takes it as "no limit".
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// poll() on one socket, resumed after signals until the time limit is spent.
// Returns 1 ready, 0 expired, -1 with errno.
int PollOne(SocketHandle s, short events, int timeout_ms) {
  // Fixed once, so a wait resumed after a signal gets only the rest: with 1000 ms and a signal at
  // 400 ms, the next poll() waits about 600 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd entry{s, events, 0};
  for (;;) {
    // A negative time-out waits without limit, which poll() takes as -1; the deadline is then
    // unused.
    const int wait = timeout_ms < 0 ? -1 : RemainingMs(deadline);
    const int result = poll(&entry, 1, wait);
    // Error and hang-up conditions also make poll() report the entry, so a failed connect ends the
    // wait as ready and its cause is read afterwards.
    if (result >= 0) return result > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

// Writes the flags back only when the non-blocking bit must change; returns 0 or a translated
// error code.
int SetBlocking(SocketHandle s, bool blocking) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return SocketErrorFromErrno(errno, false);
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && fcntl(s, F_SETFL, wanted) < 0) {
    return SocketErrorFromErrno(errno, false);
  }
  return 0;
}

}  // namespace

int SocketErrorFromErrno(int errno_value, bool socket_timeouts_set) {
  switch (errno_value) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // A blocking call whose SO_RCVTIMEO or SO_SNDTIMEO runs out fails with EAGAIN, so with
    // time-outs set this is the time-out 10060 rather than the would-block 10035.
    case EAGAIN: return socket_timeouts_set ? 10060 : 10035;
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, a second label would not compile.
    case EWOULDBLOCK: return socket_timeouts_set ? 10060 : 10035;
#endif
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: return 10058;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return errno_value;
  }
}

int SocketErrorFromResolver(int resolver_code, int errno_value) {
  switch (resolver_code) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    // Not every C library defines these two.
    case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_FAMILY: return 10047;
    case EAI_BADFLAGS: return 10022;
    case EAI_SERVICE: return 10109;
    case EAI_SOCKTYPE: return 10044;
    case EAI_MEMORY: return 8;
    // EAI_SYSTEM leaves the real cause in errno, so the caller must pass errno as it stood right
    // after the resolver call.
    case EAI_SYSTEM: return SocketErrorFromErrno(errno_value, false);
    // Any other resolver code is reported like EAI_FAIL.
    default: return 11003;
  }
}

void SetSocketTimeouts(SocketHandle s, int milliseconds) {
  timeval value{};
  // Zero or negative leaves the timeval zero, which turns both time-outs off; 2500 ms gives 2 s
  // and 500000 µs.
  if (milliseconds > 0) {
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
  }
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

int CreateTcpSocket(SocketFamily family, SocketHandle* out) {
  // Any family other than kIPv4 opens an IPv6 socket.
  const int domain = family == SocketFamily::kIPv4 ? AF_INET : AF_INET6;
  // Close-on-exec: the program starts no children, but a socket must never
  // leak into one.
  const int s = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return SocketErrorFromErrno(errno, false);
  *out = s;
  return 0;
}

int SetReuseAddress(SocketHandle s, bool on) {
  const int value = on ? 1 : 0;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) < 0) {
    return SocketErrorFromErrno(errno, false);
  }
  return 0;
}

int SetNoDelay(SocketHandle s) {
  const int value = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) < 0) {
    return SocketErrorFromErrno(errno, false);
  }
  return 0;
}

int BindSocket(SocketHandle s, SocketFamily family, std::string_view address,
               uint16_t port) {
  sockaddr_storage storage;
  socklen_t length;
  // Text that is not a numeric address of the family fails here without calling bind().
  if (!MakeAddress(family, address, port, &storage, &length)) return 10049;
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) < 0) {
    return SocketErrorFromErrno(errno, false);
  }
  return 0;
}

int ConnectSocket(SocketHandle s, SocketFamily family, std::string_view address,
                  uint16_t port, int timeout_ms, bool* timed_out) {
  *timed_out = false;
  sockaddr_storage storage;
  socklen_t length;
  if (!MakeAddress(family, address, port, &storage, &length)) return 10049;
  auto* peer = reinterpret_cast<sockaddr*>(&storage);
  // A time-out of 0 keeps an ordinary blocking connect; positive and negative ones start the
  // connect without blocking and then poll, a negative one waiting without limit.
  if (timeout_ms == 0) {
    if (connect(s, peer, length) == 0) return 0;
    // A signal does not abort the attempt; it goes on in the background.
    if (errno != EINTR) return SocketErrorFromErrno(errno, false);
  } else {
    if (int error = SetBlocking(s, false)) return error;
    const bool started = connect(s, peer, length) == 0;
    // Saved before SetBlocking, whose fcntl() calls may change errno.
    const int connect_errno = errno;
    // Blocking is restored before the wait so later reads and sends see a blocking socket; the
    // attempt already started goes on in the kernel.
    if (int error = SetBlocking(s, true)) return error;
    if (started) return 0;
    // EINPROGRESS and EINTR both mean the attempt is under way and is waited for below.
    if (connect_errno != EINPROGRESS && connect_errno != EINTR) {
      return SocketErrorFromErrno(connect_errno, false);
    }
  }
  // Writability marks the end of the attempt, successful or not; after an interrupted blocking
  // connect (time-out 0) the wait has no limit.
  const int ready = PollOne(s, POLLOUT, timeout_ms > 0 ? timeout_ms : -1);
  if (ready < 0) return SocketErrorFromErrno(errno, false);
  if (ready == 0) {
    *timed_out = true;
    // An expiry returns 0 with the flag set, so callers must check the flag; the attempt is left
    // running on the socket.
    return 0;
  }
  int error = 0;
  socklen_t error_length = sizeof(error);
  // SO_ERROR holds the outcome of the finished connect, 0 on success.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &error_length) < 0) {
    return SocketErrorFromErrno(errno, false);
  }
  return error == 0 ? 0 : SocketErrorFromErrno(error, false);
}

int WaitSocketReadable(SocketHandle s, int timeout_ms, int* error) {
  const int ready = PollOne(s, POLLIN, timeout_ms);
  // `*error` is written only when the wait fails; a time-out of 0 just checks without waiting.
  if (ready < 0) *error = SocketErrorFromErrno(errno, false);
  return ready;
}

ptrdiff_t SocketReceive(SocketHandle s, char* buffer, size_t size, int* error) {
  for (;;) {
    const ssize_t count = recv(s, buffer, size, 0);
    // 0 means the peer closed its side; only EINTR repeats the call.
    if (count >= 0) return count;
    if (errno != EINTR) {
      *error = SocketErrorFromErrno(errno, false);
      return -1;
    }
  }
}

ptrdiff_t SocketSend(SocketHandle s, const char* buffer, size_t size,
                     int timeout_ms, int* error) {
  // Non-blocking sends after a bounded wait for room: a peer that stops
  // reading cannot hold the program past its time-out.
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would end the process;
    // MSG_DONTWAIT makes only this call non-blocking. May send fewer than `size` bytes.
    const ssize_t count = send(s, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = SocketErrorFromErrno(errno, false);
      return -1;
    }
    // Waits for room, then the loop retries the send; a zero or negative time-out waits without
    // limit.
    const int ready = PollOne(s, POLLOUT, timeout_ms > 0 ? timeout_ms : -1);
    if (ready < 0) {
      *error = SocketErrorFromErrno(errno, false);
      return -1;
    }
    if (ready == 0) {
      *error = 10060;
      return -1;
    }
  }
}

void CloseSocket(SocketHandle s) {
  shutdown(s, SHUT_WR);
  close(s);
}

std::string HostNameToAscii(std::string_view host) {
  std::string name(host);
  // Other names are converted to their ASCII (IDNA) form after NFC normalisation; on failure the
  // original is kept, so the resolver reports the error.
  if (IsAscii(name)) return name;
  char* converted = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()),
                     reinterpret_cast<uint8_t**>(&converted),
                     IDN2_NFC_INPUT) == IDN2_OK) {
    name = converted;
  }
  idn2_free(converted);
  return name;
}

int ResolveAddress(std::string_view host, SocketFamily family,
                   std::string* address) {
  const std::string name = HostNameToAscii(host);
  addrinfo hints{};
  hints.ai_family = family == SocketFamily::kIPv4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (code != 0) return SocketErrorFromResolver(code, errno);
  if (result == nullptr) return 11004;
  // Only the first result is used; any family other than AF_INET is read as IPv6, the only other
  // one the hint allows.
  if (result->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    *address = FormatIPv4(in->sin_addr);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
    *address = FormatIPv6(in6->sin6_addr);
  }
  // Freed only after formatting, since ai_addr points into the list.
  freeaddrinfo(result);
  return 0;
}

std::string LocalHostName() {
  char name[256] = {};
  // One byte is held back and the buffer zeroed, so the name stays terminated even when
  // gethostname() truncates it; failure gives an empty string.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace brindleport
