/*
 * Reaches a test broker over loopback. The port comes from an environment variable, a request is
 * sent on a new connection, and the reply is read one byte at a time up to the first newline.
 * JsonString escapes text for building such requests.
 */
#include "tests/support/server_broker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace brindleport::test {
namespace {

uint16_t BrokerPort() {
  const char* value = std::getenv("BRINDLEPORT_TEST_BROKER");
  const std::string text = value != nullptr ? value : "";
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("BRINDLEPORT_TEST_BROKER is not set (run the tests through "
                             "scripts/test-windows.sh)");
  }
  return static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string AskServerBroker(const std::string& request, Socket* broker) {
  *broker = ConnectToLoopback(BrokerPort());
  if (*broker == kNoSocket) throw std::runtime_error("cannot reach the server broker");
  std::string reply;
  char c;
  if (SendAll(*broker, request.data(), request.size())) {
    // Reading stops at a newline, after 30 s of silence, or at a close or error. A reply cut short
    // is returned as far as it came.
    while (WaitReadable(*broker, 30000) && Receive(*broker, &c, 1) == 1 && c != '\n') {
      reply += c;
    }
  }
  return reply;
}

}  // namespace brindleport::test
