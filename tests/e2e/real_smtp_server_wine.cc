// RealSmtpServer under Wine: a Windows test cannot start a Linux program and
// wait for it, so the server is started on the Linux side by
// tests/e2e/server_broker.py, whose port the test runner passes in
// (BRINDLEPORT_TEST_BROKER=127.0.0.1:PORT). The server lives while the
// connection to the broker stays open.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/test_socket.h"

namespace brindleport::testing {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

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

RealSmtpServer::RealSmtpServer(const Options& options) {
  std::string request = "{\"port\": " + std::to_string(options.port) +
                        ", \"host\": " + JsonString(options.host);
  if (!options.auth_user.empty()) {
    request += ", \"auth_user\": " + JsonString(options.auth_user) +
               ", \"auth_password\": " + JsonString(options.auth_password) +
               ", \"auth_mechanisms\": " + JsonString(options.auth_mechanisms);
  }
  if (!options.tls_cert_file.empty()) {
    request += ", \"tls_cert_pem\": " + JsonString(ReadFile(options.tls_cert_file)) +
               ", \"tls_key_pem\": " + JsonString(ReadFile(options.tls_key_file));
    if (options.starttls) request += ", \"starttls\": true";
  }
  if (options.data_delay_s > 0) {
    request += ", \"data_delay\": " + std::to_string(options.data_delay_s);
  }
  request += "}\n";
  const test::Socket broker = test::ConnectToLoopback(BrokerPort());
  if (broker == test::kNoSocket) throw std::runtime_error("cannot reach the server broker");
  broker_ = broker;
  std::string reply;
  char c;
  if (test::SendAll(broker, request.data(), request.size())) {
    while (test::WaitReadable(broker, 30000) && test::Receive(broker, &c, 1) == 1 && c != '\n') {
      reply += c;
    }
  }
  const size_t blank = reply.find(' ');
  if (blank == std::string::npos || reply.rfind("error", 0) == 0) {
    test::CloseSocket(broker);
    broker_ = test::kNoSocket;
    throw std::runtime_error("the SMTP server did not start: " + reply);
  }
  port_ = static_cast<uint16_t>(std::stoi(reply.substr(0, blank)));
  directory_ = reply.substr(blank + 1);
}

RealSmtpServer::~RealSmtpServer() {
  // Letting go of the broker connection stops the server.
  test::CloseSocket(broker_);
}

int RealSmtpServer::MessageCount() const {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
    if (entry.path().extension() == ".envelope") ++count;
  }
  return count;
}

std::string RealSmtpServer::Message(int n) const {
  return ReadFile(directory_ + "\\" + std::to_string(n) + ".eml");
}

std::string RealSmtpServer::Envelope(int n) const {
  return ReadFile(directory_ + "\\" + std::to_string(n) + ".envelope");
}

}  // namespace brindleport::testing
