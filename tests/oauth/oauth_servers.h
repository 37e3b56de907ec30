// The OAuth provider of tests/oauth/oauth_servers.py (an HTTPS token
// endpoint and an SMTP server with XOAUTH2), started on 127.0.0.1 for as long
// as the object lives and stopped by its pid (under Wine: started and stopped
// on the Linux side by tests/e2e/server_broker.py). Its control file decides
// how the endpoint answers the next request.
#ifndef BRINDLEPORT_TESTS_OAUTH_OAUTH_SERVERS_H_
#define BRINDLEPORT_TESTS_OAUTH_OAUTH_SERVERS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/transport/tls/test_pki.h"

namespace brindleport::testing {

class OAuthServers {
 public:
  struct Options {
    std::string client_id = "client-1234";
    std::string client_secret;  // empty: a public client
    std::string refresh_token = "rt-initial-7f3c9a1b2d";
    std::string mailbox = "web@example.com";
  };

  // Throws std::runtime_error when the servers do not start.
  OAuthServers(const TestPki& pki, const Options& options);
  ~OAuthServers();
  OAuthServers(const OAuthServers&) = delete;
  OAuthServers& operator=(const OAuthServers&) = delete;

  uint16_t HttpsPort() const { return https_port_; }
  uint16_t SmtpPort() const { return smtp_port_; }
  std::string TokenUrl() const;

  // Replaces control.json (see the script for its keys).
  void Control(const std::string& json) const;
  // The bodies of the token requests so far, in order.
  std::vector<std::string> RequestBodies() const;
  // The whole request log (one JSON line per request).
  std::string RequestLog() const;
  // state.json: the refresh tokens that still work and every access token.
  std::string State() const;
  int MessageCount() const;
  std::string Envelope(int n) const;

 private:
  std::string StatePath(const std::string& name) const;

  // Where the servers keep their files (control, request log, state, mail).
  std::string state_directory_;
  // Linux: the servers' own temporary directory, their pipe and pid.
  std::string directory_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  // Windows: the connection to the Linux-side broker that keeps them running.
  intptr_t broker_ = -1;
  uint16_t https_port_ = 0;
  uint16_t smtp_port_ = 0;
};

}  // namespace brindleport::testing

#endif  // BRINDLEPORT_TESTS_OAUTH_OAUTH_SERVERS_H_
