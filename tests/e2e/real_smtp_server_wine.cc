// RealSmtpServer under Wine: a Windows test cannot start a Linux program and
// wait for it, so the server is started on the Linux side by
// tests/e2e/server_broker.py, whose port the test runner passes in
// (BRINDLEPORT_TEST_BROKER=127.0.0.1:PORT). The server lives while the
// connection to the broker stays open.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/server_broker.h"
#include "tests/support/test_socket.h"

namespace brindleport::testing {
namespace {

using test::JsonString;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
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
  test::Socket broker = test::kNoSocket;
  const std::string reply = test::AskServerBroker(request, &broker);
  broker_ = broker;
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
