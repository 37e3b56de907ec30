// brindleport --check, run as administrators run it: against a real server
// over implicit TLS with a login (what it prints, that nothing was sent),
// and against scripted servers for the exact dialogue and its failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/transport/tls/test_pki.h"

namespace brindleport {
namespace {

using testing::RealSmtpServer;
using testing::TestPki;

// Runs the executable with only --check and a whole message waiting on standard input. Each
// environment entry is passed through unchanged. Callers compare stdin_consumed with zero to see
// that check mode reads none of that message.
ProgramResult RunCheck(const ProgramRunner& runner, std::vector<std::string> environment = {}) {
  ProgramRunOptions options;
  options.arguments = {"--check"};
  options.stdin_mode = StdinMode::kFile;  // to see that nothing of it is read
  // The message names a sender and a recipient of its own. If check mode went on to send it, the
  // server would record it and MessageCount would no longer be zero.
  options.stdin_bytes = "From: s@example.com\nTo: r@example.com\n\nnot to be sent\n";
  options.environment = std::move(environment);
  return runner.Run(options);
}

TEST(CheckE2eTest, ReportsTlsCapabilitiesAndLoginAndSendsNoMail) {
  TestPki pki;
  RealSmtpServer::Options server_options;
  server_options.auth_user = "web@example.com";
  server_options.auth_password = "secret";
  server_options.tls_cert_file = pki.Server().cert_file;
  server_options.tls_key_file = pki.Server().key_file;
  RealSmtpServer server(server_options);
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=localhost\nsmtp_port=" +
                       std::to_string(server.Port()) +
                       "\nuse_ssltls=1\nauth=1\nauth_username=web@example.com\n"
                       "auth_password=secret\n");
  // SSL_CERT_FILE hands the run the test PKI's CA file, the issuer of the server certificate.
  const ProgramResult result = RunCheck(runner, {"SSL_CERT_FILE=" + pki.CaCertFile()});
  // A successful check exits 0, writes nothing to standard error, leaves no log file and reads no
  // byte of standard input.
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.log.has_value());
  EXPECT_EQ(result.stdin_consumed, 0u);
  // Each piece is searched for anywhere in the output, so the lines may come in any order. Parts
  // that differ from run to run, such as the greeting's tail, the cipher suite and the expiry
  // year, are left open because "220 localhost ", "TLS_" and "20" are only prefixes. The leading
  // "\n" ties a piece to the start of a line.
  for (const std::string& expected : {
           "server: localhost port " + std::to_string(server.Port()) + "\n",
           std::string("\ngreeting: 220 localhost "),
           std::string("\ntls: TLSv1.3 TLS_"),
           std::string("\ncertificate subject: CN=localhost,O=Brindleport test\n"),
           std::string("\ncertificate issuer: CN=Brindleport Test CA,O=Brindleport test\n"),
           std::string("\ncertificate expires: 20"),
           std::string("\ncapability: AUTH LOGIN\n"),
           std::string("\nauth mechanisms: LOGIN\n"),
           std::string("\nstarttls: not offered\n"),
           std::string("\nlogin: accepted\n"),
       }) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\nin:\n" << result.out;
  }
  // The login succeeds, yet no message reaches the server.
  EXPECT_EQ(server.MessageCount(), 0);
}

// Each row scripts the server's exact replies and the commands it must receive. A row passes if
// the output ends with last_line and, once the client quits or closes, Finish reports that the
// script was followed.
TEST(CheckE2eTest, DialogueEndsWithQuitAndFailuresAreReported) {
  using Script = std::function<void(ScriptedSmtpServer&)>;
  const struct {
    const char* name;
    bool auth;
    Script script;
    int exit_status;
    std::string last_line;
  } rows[] = {
      {"no login",
       false,
       [](ScriptedSmtpServer& s) {
         // Neither PIPELINING nor AUTH is offered and auth=0. The expected tail reports both, and
         // the dialogue still ends with QUIT.
         s.Send("220 mx ready\r\n").Expect("EHLO SmtpClient")
             .Send("250-mx\r\n250-SIZE 1000\r\n250 8BITMIME\r\n")
             .Expect("QUIT").Send("221 bye\r\n");
       },
       0, "pipelining: not offered\nlogin: not configured\n"},
      {"login accepted",
       true,
       [](ScriptedSmtpServer& s) {
         // The client must send "auth LOGIN" and then answer each 334 with exactly the line Expect
         // names before 235 completes the login.
         s.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send("250-mx\r\n250 AUTH LOGIN\r\n")
             .Expect("auth LOGIN").Send("334 VXNlcm5hbWU6\r\n")
             .Expect("dQ==").Send("334 UGFzc3dvcmQ6\r\n")
             .Expect("cA==").Send("235 ok\r\n")
             .Expect("QUIT").Send("221 bye\r\n");
       },
       0, "login: accepted\n"},
      {"LOGIN where PLAIN is offered too",
       true,
       [](ScriptedSmtpServer& s) {
         // Even with PLAIN also offered, the client still sends auth LOGIN. It then prints a hint
         // naming auth_mechanism=plain, and reports PIPELINING as offered and used.
         s.Send("220 mx\r\n").Expect("EHLO SmtpClient")
             .Send("250-mx\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n")
             .Expect("auth LOGIN").Send("334 VXNlcm5hbWU6\r\n")
             .Expect("dQ==").Send("334 UGFzc3dvcmQ6\r\n")
             .Expect("cA==").Send("235 ok\r\n")
             .Expect("QUIT").Send("221 bye\r\n");
       },
       0,
       "pipelining: offered, used\nlogin: accepted\n"
       "hint: the server offers PLAIN; auth_mechanism=plain saves three round trips per "
       "message\n"},
      {"login refused",
       true,
       [](ScriptedSmtpServer& s) {
         // A 535 to auth LOGIN ends the session with no QUIT: the client closes, exits 77 and
         // prints "login: refused" before the reply error report.
         s.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send("250 mx\r\n")
             .Expect("auth LOGIN").Send("535 5.7.8 no\r\n").ExpectClientClose();
       },
       77, "login: refused\nEIdSMTPReplyError: no\r\n\r\n"},
      {"greeting refused",
       false,
       [](ScriptedSmtpServer& s) { s.Send("554 5.3.2 busy\r\n").ExpectClientClose(); },
       69, "server: 127.0.0.1 port PORT\nEIdSMTPReplyError: busy\r\n\r\n"},
  };
  // Each row gets its own server and installation, so settings and logs cannot carry over from one
  // row to the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSmtpServer server;
    row.script(server);
    server.Start();
    ProgramRunner runner;
    runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                         std::to_string(server.Port()) + "\nauth=" + (row.auth ? "1" : "0") +
                         "\nauth_username=u\nauth_password=p\n");
    const ProgramResult result = RunCheck(runner);
    EXPECT_EQ(result.exit_status, row.exit_status);
    std::string last_line = row.last_line;
    // The "greeting refused" row holds the placeholder PORT. It becomes this server's port: on
    // port 50123, "port PORT" reads "port 50123".
    if (const size_t port = last_line.find("PORT"); port != std::string::npos) {
      last_line.replace(port, 4, std::to_string(server.Port()));
    }
    last_line = Ansi(last_line);
    // This check guards the substr below. Without it, an output shorter than last_line would make
    // the subtraction wrap around and substr throw.
    ASSERT_GE(result.out.size(), last_line.size()) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - last_line.size()), last_line) << result.out;
    if (row.exit_status != 0) {
      // A failure's log holds only the report, starting at the exception class. For "login
      // refused" that is "EIdSMTPReplyError: no\r\n\r\n", without the "login: refused" line.
      const std::string report = last_line.substr(last_line.find("EIdSMTPReplyError"));
      EXPECT_EQ(result.log.value_or(""), report);
    }
    // Finish is false if the client departed from the script; Failure then says where.
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

}  // namespace
}  // namespace brindleport
