// RealSmtpServer: the aiosmtpd-based server of tests/e2e/smtp_server.py,
// started on 127.0.0.1 (or ::1) and a port the system picks (or a given one), for as
// long as the object lives. The destructor stops it by its pid and waits for it; the
// script also ends by itself when this process goes away.
#ifndef BRINDLEPORT_TESTS_E2E_REAL_SMTP_SERVER_H_
#define BRINDLEPORT_TESTS_E2E_REAL_SMTP_SERVER_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace brindleport::testing {

class RealSmtpServer {
 public:
  struct Options {
    // Non-empty: AUTH is required and only this user and password are
    // accepted, with the mechanisms offered ("LOGIN", "PLAIN", "PLAIN LOGIN").
    std::string auth_user;
    std::string auth_password;
    std::string auth_mechanisms = "LOGIN";
    // Non-empty: implicit TLS with this certificate and key (PEM files).
    std::string tls_cert_file;
    std::string tls_key_file;
    // With the certificate: STARTTLS instead, required before AUTH and MAIL.
    bool starttls = false;
    // Seconds before the reply to the message data.
    int data_delay_s = 0;
    // A loopback address: 127.0.0.1 or ::1.
    std::string host = "127.0.0.1";
    // 0: a free port the system picks.
    uint16_t port = 0;
  };

  // Throws std::runtime_error when the server does not start.
  explicit RealSmtpServer(const Options& options);
  RealSmtpServer() : RealSmtpServer(Options()) {}
  ~RealSmtpServer();
  RealSmtpServer(const RealSmtpServer&) = delete;
  RealSmtpServer& operator=(const RealSmtpServer&) = delete;

  uint16_t Port() const { return port_; }
  // How many messages the server has accepted so far.
  int MessageCount() const;
  // The data of the nth accepted message (from 1) exactly as received, the
  // dot-stuffing undone.
  std::string Message(int n) const;
  // Its record: "helo: ", "tls: ", "login: " (after a login), "mail from: <>"
  // and one "rcpt to: <>" line per recipient, each ended by LF.
  std::string Envelope(int n) const;

 private:
  // The spool is directory_ + "/spool" (on Wine, directory_ is the spool).
  std::string directory_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  intptr_t broker_ = -1;  // Wine: the connection to the server broker
  uint16_t port_ = 0;
};

}  // namespace brindleport::testing

#endif  // BRINDLEPORT_TESTS_E2E_REAL_SMTP_SERVER_H_
