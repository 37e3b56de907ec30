// How each socket layer turns the system's codes into Windows Sockets codes,
// exposed for its tests. Every other caller sees only the translated codes.
#ifndef BRINDLEPORT_PLATFORM_SOCKET_TRANSLATION_H_
#define BRINDLEPORT_PLATFORM_SOCKET_TRANSLATION_H_

namespace brindleport {

// Linux: maps an errno value onto the Windows Sockets code of the same
// meaning; unknown values pass through. Windows: the code is one already.
// On both, "would block" (EAGAIN/EWOULDBLOCK, 10035) gives 10060 when the
// socket has send/receive time-outs set (the time-out expired).
int SocketErrorFromErrno(int errno_value, bool socket_timeouts_set);

// Linux: maps a getaddrinfo() result onto a Windows Sockets code; EAI_SYSTEM
// uses `errno_value`. Windows: the code passes through, but the status the
// system may give in place of one for an unreachable host becomes 10065.
int SocketErrorFromResolver(int resolver_code, int errno_value);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_SOCKET_TRANSLATION_H_
