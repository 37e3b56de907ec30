// The client side of tests/e2e/server_broker.py, for tests under Wine: a
// Windows test cannot start a Linux program and wait for it, so the broker
// (whose address the test runner passes in BRINDLEPORT_TEST_BROKER) starts
// the servers on the Linux side and keeps them while the connection to it
// stays open. Windows only.
#ifndef BRINDLEPORT_TESTS_SUPPORT_SERVER_BROKER_H_
#define BRINDLEPORT_TESTS_SUPPORT_SERVER_BROKER_H_

#include <string>

#include "tests/support/test_socket.h"

namespace brindleport::test {

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

// Connects to the broker, sends `request` (one JSON object ending in "\n")
// and returns the broker's one-line answer without its "\n" (empty when none
// came within 30 s). `*broker` is the open connection; the caller closes it.
// Throws std::runtime_error when the broker is not set or not reachable.
std::string AskServerBroker(const std::string& request, Socket* broker);

}  // namespace brindleport::test

#endif  // BRINDLEPORT_TESTS_SUPPORT_SERVER_BROKER_H_
