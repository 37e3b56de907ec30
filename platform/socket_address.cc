/*
 * Converts between numeric address text and socket address structures for IPv4 and IPv6.
 * MakeAddress turns text into a sockaddr ready for bind or connect. FormatIPv4 and FormatIPv6
 * produce the fixed text forms socket.h promises, and CanonicalIPv6 chains parsing and formatting.
 */
#include "platform/socket_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstring>

namespace brindleport {

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The storage is zeroed first, so fields not set here are zero. `*length` is set even when parsing
// fails. Returns false for text that inet_pton rejects, such as host names.
bool MakeAddress(SocketFamily family, std::string_view address, uint16_t port,
                 sockaddr_storage* storage, socklen_t* length) {
  std::memset(storage, 0, sizeof(*storage));
  const std::string text(address);
  if (family == SocketFamily::kIPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    if (text.empty()) {
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      return true;
    }
    return inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  *length = sizeof(sockaddr_in6);
  if (text.empty()) {
    in6->sin6_addr = in6addr_any;
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1;
}

std::string FormatIPv4(const in_addr& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

std::string FormatIPv6(const in6_addr& address) {
  std::string text;
  for (int group = 0; group < 8; ++group) {
    char part[8];
    std::snprintf(part, sizeof(part), group ? ":%x" : "%x",
                  (address.s6_addr[2 * group] << 8) | address.s6_addr[2 * group + 1]);
    text += part;
  }
  return text;
}

std::string CanonicalIPv6(std::string_view text) {
  in6_addr address;
  // Any text inet_pton rejects as IPv6, including IPv4 text, gives the empty string.
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return {};
  return FormatIPv6(address);
}

}  // namespace brindleport
