// The few server-side socket calls the test fixtures need (listen, accept,
// SO_LINGER), in one form for POSIX and Windows. Test-only: the program's
// socket layer has no reason to offer them.
#ifndef BRINDLEPORT_TESTS_SUPPORT_TEST_SOCKET_H_
#define BRINDLEPORT_TESTS_SUPPORT_TEST_SOCKET_H_

#include <cstddef>
#include <cstdint>

namespace brindleport::test {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 (or ::1) with a port the system picks.
// Throws std::runtime_error.
Socket ListenOnLoopback(bool ipv6, int backlog, uint16_t* port);
// Connects to 127.0.0.1:`port`; kNoSocket on failure.
Socket ConnectToLoopback(uint16_t port);
// Accepts one pending connection (TCP_NODELAY on); kNoSocket when none.
Socket Accept(Socket listener);
// Whether data, an end of stream or an error is pending within `timeout_ms`.
bool WaitReadable(Socket s, int timeout_ms);
// Returns the count, 0 at the end of the stream, -1 on an error.
ptrdiff_t Receive(Socket s, char* buffer, size_t size);
// Sends everything; false on an error (never a signal).
bool SendAll(Socket s, const char* data, size_t size);
// Receive and send time-outs on the socket itself.
void SetIoTimeouts(Socket s, int milliseconds);
// The next close sends a reset instead of a FIN.
void SetResetOnClose(Socket s);
void CloseSocket(Socket s);

}  // namespace brindleport::test

#endif  // BRINDLEPORT_TESTS_SUPPORT_TEST_SOCKET_H_
