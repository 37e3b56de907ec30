// The built executable against servers as they are deployed today (aiosmtpd
// on loopback): required STARTTLS with the login offered only under TLS,
// AUTH PLAIN where only PLAIN is offered, a configured greeting name, an
// empty group with Bcc recipients, a slow reply to the message data, and IPv6
// literals.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"
#include "tests/transport/tls/test_pki.h"

namespace brindleport {
namespace {

using testing::RealSmtpServer;
using testing::TestPki;

// Carries a Bcc recipient, so every successful run here also checks that the Bcc becomes a
// recipient and leaves the data.
constexpr char kMessage[] =
    "From: s@example.com\nTo: r@example.com\nBcc: hidden@example.com\n\nHi\n";
// The data each server must record: the Bcc line gone and every line end CRLF.
constexpr char kDelivered[] = "From: s@example.com\r\nTo: r@example.com\r\n\r\nHi\r\n\r\n";
// The envelope lines every successful run ends with, the Bcc recipient last.
constexpr char kEnvelopeTail[] =
    "mail from: <s@example.com>\nrcpt to: <r@example.com>\nrcpt to: <hidden@example.com>\n";

ProgramResult RunWith(const ProgramRunner& runner, std::vector<std::string> environment = {}) {
  ProgramRunOptions options;
  options.stdin_bytes = kMessage;
  options.environment = std::move(environment);
  // 40 s leaves room for the 12 s data delay below and for TLS set-up.
  options.time_limit = std::chrono::milliseconds(40000);
  return runner.Run(options);
}

// Standard error is not checked here because the verbose run writes its dialogue there.
void ExpectSuccess(const ProgramResult& result) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(result.log.has_value());
}

// The credentials match those that Settings writes, so a login succeeds unless a test changes
// them.
RealSmtpServer::Options LoginOptions(const std::string& mechanisms = "LOGIN") {
  RealSmtpServer::Options options;
  options.auth_user = "web@example.com";
  options.auth_password = "secret";
  options.auth_mechanisms = mechanisms;
  return options;
}

// extra is appended unchanged, so it must end with its own newline.
std::string Settings(const std::string& host, uint16_t port, const std::string& extra) {
  return "[sendmail]\nsmtp_server=" + host + "\nsmtp_port=" + std::to_string(port) +
         "\nauth=1\nauth_username=web@example.com\nauth_password=secret\n" + extra;
}

// The server offers its mechanism only after STARTTLS, so the client must upgrade, greet again and
// then log in, for LOGIN and for PLAIN.
TEST(ProgramServersE2eTest, SubmitsOverRequiredStartTlsWithTheLoginOfferedOnlyUnderTls) {
  TestPki pki;
  for (const char* mechanisms : {"LOGIN", "PLAIN"}) {
    SCOPED_TRACE(mechanisms);
    RealSmtpServer::Options options = LoginOptions(mechanisms);
    options.tls_cert_file = pki.Server().cert_file;
    options.tls_key_file = pki.Server().key_file;
    options.starttls = true;
    RealSmtpServer server(options);
    ProgramRunner runner;
    runner.WriteSettings(Settings("localhost", server.Port(), "use_starttls=1\n"));
    ExpectSuccess(RunWith(runner, {"SSL_CERT_FILE=" + pki.CaCertFile()}));
    ASSERT_EQ(server.MessageCount(), 1);
    EXPECT_EQ(server.Envelope(1), std::string("helo: SmtpClient\ntls: TLSv1.3\n"
                                              "login: web@example.com\n") + kEnvelopeTail);
    EXPECT_EQ(server.Message(1), kDelivered);
  }
}

// With -v, the dialogue goes to standard error: lines sent start with "-> ", lines received with
// "<- ", and notes with "-- ". Credentials show only as "(hidden)".
TEST(ProgramServersE2eTest, VerboseShowsTheDialogueOnStandardErrorButNoLoginSecret) {
  TestPki pki;
  const struct {
    const char* mechanisms;
    bool starttls;  // else implicit TLS
  } rows[] = {{"LOGIN", true}, {"PLAIN", true}, {"PLAIN", false}};
  for (const auto& row : rows) {
    const std::string mechanisms = row.mechanisms;
    SCOPED_TRACE(mechanisms + (row.starttls ? " STARTTLS" : " implicit TLS"));
    RealSmtpServer::Options options = LoginOptions(mechanisms);
    options.tls_cert_file = pki.Server().cert_file;
    options.tls_key_file = pki.Server().key_file;
    options.starttls = row.starttls;
    RealSmtpServer server(options);
    ProgramRunner runner;
    runner.WriteSettings(Settings("localhost", server.Port(),
                                  row.starttls ? "use_starttls=1\n" : "use_ssltls=1\n"));
    ProgramRunOptions run;
    run.stdin_bytes = kMessage;
    run.arguments = {"-v"};
    run.environment = {"SSL_CERT_FILE=" + pki.CaCertFile()};
    run.time_limit = std::chrono::milliseconds(40000);
    const ProgramResult result = runner.Run(run);
    ExpectSuccess(result);
    ASSERT_EQ(server.MessageCount(), 1);
    EXPECT_EQ(server.Message(1), kDelivered);

    const std::string& err = result.err;
    // PLAIN sends its credentials on the AUTH line, so that whole line is hidden; LOGIN shows its
    // command and hides each answer to a 334.
    const std::string login = mechanisms == "LOGIN" ? "-> auth LOGIN\n<- 334 "
                                                    : "-> AUTH PLAIN (hidden)\n";
    // In order; the TLS session is noted before the first line read through
    // it.
    std::vector<std::string> expected = {"<- 220 ", "-> EHLO SmtpClient\n<- 250-"};
    const std::string tls = "-- TLS TLSv1.3 TLS_";
    // With STARTTLS the TLS note comes after the 220 to STARTTLS and before the second EHLO; with
    // implicit TLS it precedes even the greeting.
    if (row.starttls) {
      expected.insert(expected.end(),
                      {"-> STARTTLS\n<- 220 ", tls, "-> EHLO SmtpClient\n<- 250-"});
    } else {
      expected.insert(expected.begin(), tls);
    }
    expected.insert(expected.end(),
                    {login, "-> MAIL FROM: <s@example.com>\n<- 250 ",
                     "-> RCPT TO: <hidden@example.com>\n<- 250 ", "-> DATA\n<- 354 ",
                     "-- message data: ", "-> QUIT\n<- 221 "});
    // rfind at position 0 checks that the output starts with the first fragment.
    EXPECT_EQ(err.rfind(expected.front(), 0), 0u) << err;
    size_t at = 0;
    // Each fragment is searched for after the end of the previous one, so the order is enforced
    // while other lines, such as the first RCPT, may come in between.
    for (const std::string& line : expected) {
      const size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\nafter " << at << " in:\n" << err;
      at = found + line.size();
    }
    if (mechanisms == "LOGIN") {
      // Both hidden LOGIN answers must appear after the auth command, one answered 334 and the
      // last answered 235.
      const size_t auth = err.find("-> auth LOGIN\n");
      EXPECT_NE(err.find("\n-> (hidden)\n<- 334 ", auth), std::string::npos) << err;
      EXPECT_NE(err.find("\n-> (hidden)\n<- 235 ", auth), std::string::npos) << err;
    }
    // No secret, in any form the login sends it.
    for (const char* secret : {"secret", "c2VjcmV0", "web@example.com", "d2MaCGU3PF5tmBUxO20y",
                               "AHdlYkBleGFtcGxlLmNvbQBzZWNyZXQ="}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
    }
  }
}

// With use_starttls=1, a server that does not offer STARTTLS, an untrusted issuer, and a
// certificate for another host each end the run with status 76 and no message.
TEST(ProgramServersE2eTest, WithoutAVerifiedStartTlsNothingIsSubmitted) {
  TestPki pki;
  const std::string trust_ca = "SSL_CERT_FILE=" + pki.CaCertFile();
  const std::string trust_other = "SSL_CERT_FILE=" + pki.SelfSigned().cert_file;
  struct Case {
    const char* name;
    bool starttls;
    testing::TestIdentity identity;
    std::string trust;
    std::string report;  // its start
  };
  const Case cases[] = {
      {"STARTTLS not offered", false, {}, trust_ca,
       "EIdTLSClientStartTLSNotOffered: サーバーが STARTTLS をサポートしていないため、"
       "TLS を開始できません。\r\n"},
      {"issuer not trusted", true, pki.Server(), trust_other,
       "EIdOSSLUnderlyingCryptoError: SSL で接続する際にエラーが発生しました。\r\n"},
      {"names another host", true, pki.OtherHost(), trust_ca,
       "EIdOSSLUnderlyingCryptoError: SSL で接続する際にエラーが発生しました。\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealSmtpServer::Options options = LoginOptions();
    options.tls_cert_file = c.identity.cert_file;
    options.tls_key_file = c.identity.key_file;
    options.starttls = c.starttls;
    RealSmtpServer server(options);
    ProgramRunner runner;
    runner.WriteSettings(Settings("localhost", server.Port(), "use_starttls=1\n"));
    const ProgramResult result = RunWith(runner, {c.trust});
    EXPECT_EQ(result.exit_status, 76);
    const std::string report = Ansi(c.report);
    EXPECT_EQ(result.out.substr(0, report.size()), report);
    EXPECT_EQ(result.log.value_or(""), result.out);
    EXPECT_EQ(server.MessageCount(), 0);
  }
}

// With auth=1 over plain TCP and only PLAIN offered, the client logs in with PLAIN.
TEST(ProgramServersE2eTest, LogsInWithPlainWhereOnlyPlainIsOffered) {
  RealSmtpServer server(LoginOptions("PLAIN"));
  ProgramRunner runner;
  runner.WriteSettings(Settings("127.0.0.1", server.Port(), ""));
  ExpectSuccess(RunWith(runner));
  ASSERT_EQ(server.MessageCount(), 1);
  EXPECT_EQ(server.Envelope(1), std::string("helo: SmtpClient\ntls: none\n"
                                            "login: web@example.com\n") + kEnvelopeTail);
}

// The helo_name setting replaces SmtpClient as the EHLO name.
TEST(ProgramServersE2eTest, GreetsWithTheConfiguredName) {
  RealSmtpServer server;
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\nhelo_name=web1.example.com\n");
  ExpectSuccess(RunWith(runner));
  ASSERT_EQ(server.MessageCount(), 1);
  EXPECT_EQ(server.Envelope(1), std::string("helo: web1.example.com\ntls: none\n") + kEnvelopeTail);
}

// The empty group adds no recipient, only the two Bcc addresses become recipients, and the quoted
// name with its comma is one address.
TEST(ProgramServersE2eTest, AnEmptyGroupWithBccDeliversToTheBccRecipientsOnly) {
  RealSmtpServer server;
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\n");
  ProgramRunOptions options;
  options.stdin_bytes =
      "From: s@example.com\nTo: undisclosed-recipients:;\n"
      "Bcc: a@example.com, \"Doe, B\" <b@example.com>\n\nHi\n";
  ExpectSuccess(runner.Run(options));
  ASSERT_EQ(server.MessageCount(), 1);
  EXPECT_EQ(server.Envelope(1), "helo: SmtpClient\ntls: none\nmail from: <s@example.com>\n"
                                "rcpt to: <a@example.com>\nrcpt to: <b@example.com>\n");
  EXPECT_EQ(server.Message(1),
            "From: s@example.com\r\nTo: undisclosed-recipients:;\r\n\r\nHi\r\n\r\n");
}

// Slow by nature: the server answers the message data after 12 seconds,
// beyond every other time-out of the run.
TEST(ProgramServersE2eTest, WaitsForASlowReplyToTheMessageData) {
  RealSmtpServer::Options options;
  // The server holds its reply to the message data for 12 s, and the client must wait that long
  // rather than fail.
  options.data_delay_s = 12;
  RealSmtpServer server(options);
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\n");
  ExpectSuccess(RunWith(runner));
  EXPECT_EQ(server.MessageCount(), 1);
}

TEST(ProgramServersE2eTest, ReachesAnIPv6LiteralAndMatchesItAgainstTheCertificate) {
  TestPki pki;
  struct Case {
    const char* name;
    std::string host;
    bool tls;
    testing::TestIdentity identity;
    int exit_status;
  };
  // A bare or bracketed IPv6 literal reaches the server over plain TCP. Under TLS, the certificate
  // from pki.Server() is accepted for the literal, while one for another host gives status 76.
  const Case cases[] = {
      {"plain, bare literal", "::1", false, {}, 0},
      {"plain, in brackets", "[::1]", false, {}, 0},
      {"TLS, certificate names ::1", "[::1]", true, pki.Server(), 0},
      {"TLS, certificate names another host", "::1", true, pki.OtherHost(), 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealSmtpServer::Options options;
    options.host = "::1";
    options.tls_cert_file = c.identity.cert_file;
    options.tls_key_file = c.identity.key_file;
    std::unique_ptr<RealSmtpServer> server;
    try {
      server = std::make_unique<RealSmtpServer>(options);
    } catch (const std::runtime_error& error) {
      // GTEST_SKIP returns from the test, so none of the remaining cases run either.
      GTEST_SKIP() << "no IPv6 loopback on this machine: " << error.what();
    }
    ProgramRunner runner;
    runner.WriteSettings("[sendmail]\nsmtp_server=" + c.host + "\nsmtp_port=" +
                         std::to_string(server->Port()) + "\nuse_ssltls=" +
                         (c.tls ? "1" : "0") + "\n");
    // The trust file is passed in every case, including the plain ones where no TLS is used.
    const ProgramResult result = RunWith(runner, {"SSL_CERT_FILE=" + pki.CaCertFile()});
    EXPECT_EQ(result.exit_status, c.exit_status) << result.out;
    EXPECT_EQ(server->MessageCount(), c.exit_status == 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace brindleport
