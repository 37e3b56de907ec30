// Socket addresses as both socket layers build and print them. Internal to
// platform/.
#ifndef BRINDLEPORT_PLATFORM_SOCKET_ADDRESS_H_
#define BRINDLEPORT_PLATFORM_SOCKET_ADDRESS_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace brindleport {

bool IsAscii(std::string_view text);

// Fills a socket address from numeric text (empty: the wildcard address).
// False when the text is not an address of that family.
bool MakeAddress(SocketFamily family, std::string_view address, uint16_t port,
                 sockaddr_storage* storage, socklen_t* length);

// Dotted decimal.
std::string FormatIPv4(const in_addr& address);

// All eight groups in lower-case hexadecimal without leading zeros, never
// shortened with "::".
std::string FormatIPv6(const in6_addr& address);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_SOCKET_ADDRESS_H_
