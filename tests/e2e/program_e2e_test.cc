// The built executable, installed in a temporary directory with its settings
// file, submitting to a real SMTP server (aiosmtpd) over plain TCP and
// implicit TLS, with and without login; and its report, log and exit status
// when a scripted server refuses a step.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/transport/tls/test_pki.h"

namespace brindleport {
namespace {

using testing::RealSmtpServer;
using testing::TestPki;

// Writes every key each time, so an unset argument appears as an empty or zero value rather than
// being left to the program's defaults.
std::string Settings(const std::string& host, uint16_t port, int auth = 0,
                     const std::string& user = "", const std::string& password = "",
                     int use_ssltls = 0) {
  return "[sendmail]\nsmtp_server=" + host + "\nsmtp_port=" + std::to_string(port) +
         "\nauth=" + std::to_string(auth) + "\nauth_username=" + user +
         "\nauth_password=" + password + "\nuse_ssltls=" + std::to_string(use_ssltls) + "\n";
}

// The message goes to standard input unchanged, and the environment given is passed to the run.
ProgramResult RunWith(const ProgramRunner& runner, std::string message,
                      std::vector<std::string> environment = {}) {
  ProgramRunOptions options;
  options.stdin_bytes = std::move(message);
  options.environment = std::move(environment);
  return runner.Run(options);
}

// The report of a failure: the same line on standard output and as the
// whole log file.
void ExpectReport(const ProgramResult& result, const std::string& line) {
  // The report must equal the given text plus a CRLF on standard output, and the log file must
  // hold exactly the same text.
  EXPECT_EQ(result.out, Ansi(line + "\r\n"));
  EXPECT_EQ(result.log.value_or("<no log>"), Ansi(line + "\r\n"));
}

void ExpectSuccess(const ProgramResult& result) {
  // Success means status 0, nothing on standard output or standard error, and no log file created
  // at all.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.log.has_value());
}

const char kSimpleMessage[] = "From: s@example.com\nTo: r@example.com\n\nHi\n";

// The first line ends in CRLF and the rest in LF, and both arrive as CRLF. The folded Bcc with its
// two-space continuation is dropped from the data. Lines of only dots, bytes that are not valid
// UTF-8, and a "Bcc:" line in the body pass through untouched. A last line with no line end gets a
// CRLF.
TEST(ProgramE2eTest, DeliversTheMessageAsWrittenWithoutItsBcc) {
  RealSmtpServer server;
  ProgramRunner runner;
  runner.WriteSettings(Settings("127.0.0.1", server.Port()));
  const ProgramResult result = RunWith(
      runner,
      "From: Shop <shop@example.com>\r\n"
      "To: Alice <alice@example.com>, \"Doe, John\" <doe@example.com>\n"
      "Cc: carol@example.com\n"
      "Bcc: hidden@example.com,\n"
      "  hidden2@example.com\n"
      "Subject: Order\n"
      "\n"
      ".\n"
      "..two dots\n"
      "Gr\xC3\xBC\xC3\x9F" "e \xE3\x81\x94\xE6\xB3\xA8\xE6\x96\x87 \xFF\xFE\n"
      "Bcc: typed-into-a-form@example.com\n"
      "last line without a line end");
  ExpectSuccess(result);
  ASSERT_EQ(server.MessageCount(), 1);
  // The quoted display name with its comma yields one recipient, and both Bcc addresses are
  // recipients although neither appears in the data.
  EXPECT_EQ(server.Envelope(1),
            "helo: SmtpClient\ntls: none\nmail from: <shop@example.com>\n"
            "rcpt to: <alice@example.com>\nrcpt to: <doe@example.com>\n"
            "rcpt to: <carol@example.com>\n"
            "rcpt to: <hidden@example.com>\nrcpt to: <hidden2@example.com>\n");
  EXPECT_EQ(server.Message(1),
            "From: Shop <shop@example.com>\r\n"
            "To: Alice <alice@example.com>, \"Doe, John\" <doe@example.com>\r\n"
            "Cc: carol@example.com\r\n"
            "Subject: Order\r\n"
            "\r\n"
            ".\r\n"
            "..two dots\r\n"
            "Gr\xC3\xBC\xC3\x9F" "e \xE3\x81\x94\xE6\xB3\xA8\xE6\x96\x87 \xFF\xFE\r\n"
            "Bcc: typed-into-a-form@example.com\r\n"
            "last line without a line end\r\n"
            "\r\n");
}

// Builds a message of more than 3 MiB and checks it arrives byte for byte.
TEST(ProgramE2eTest, DeliversAMessageLargerThanTheMemoryKeepsByteForByte) {
  std::string input = "From: s@example.com\nTo: r@example.com\nSubject: big\n\n";
  std::string delivered = "From: s@example.com\r\nTo: r@example.com\r\nSubject: big\r\n\r\n";
  for (int i = 0; delivered.size() < 3 * 1024 * 1024; ++i) {
    // Every fifth line starts with a dot, and line lengths vary up to 899 repeated letters. For i
    // = 5 the line is "." then "5", the multibyte bytes, then five 'f' characters ('a' + 5).
    const std::string line = (i % 5 == 0 ? "." : "") + std::to_string(i) + " \xE2\x9C\x89 " +
                             std::string(i % 900, static_cast<char>('a' + i % 26));
    input += line + "\n";
    delivered += line + "\r\n";
  }
  RealSmtpServer server;
  ProgramRunner runner;
  runner.WriteSettings(Settings("127.0.0.1", server.Port()));
  ExpectSuccess(RunWith(runner, input));
  ASSERT_EQ(server.MessageCount(), 1);
  // EXPECT_TRUE on the comparison avoids printing megabytes of data when the two differ.
  EXPECT_TRUE(server.Message(1) == delivered + "\r\n") << "the data differs";
}

// The user name and password include non-ASCII bytes and a space, and they must pass through the
// LOGIN exchange intact.
TEST(ProgramE2eTest, LogsInWithAuthLogin) {
  const std::string user = "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6@example.jp";
  const std::string password = "p\xC3\xA4ss w\xC3\xB6rd";
  struct Case {
    const char* name;
    std::string password;
    int exit_status;
    std::string report;  // empty after success
  };
  const Case cases[] = {
      {"accepted", password, 0, ""},
      {"wrong password", "wrong", 77,
       "EIdSMTPReplyError: Authentication credentials invalid\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealSmtpServer::Options options;
    options.auth_user = user;
    options.auth_password = password;
    RealSmtpServer server(options);
    ProgramRunner runner;
    runner.WriteSettings(Settings("127.0.0.1", server.Port(), 1, user, c.password));
    const ProgramResult result = RunWith(runner, kSimpleMessage);
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (c.report.empty()) {
      ExpectSuccess(result);
      ASSERT_EQ(server.MessageCount(), 1);
      EXPECT_EQ(server.Envelope(1),
                "helo: SmtpClient\ntls: none\nlogin: " + user +
                    "\nmail from: <s@example.com>\nrcpt to: <r@example.com>\n");
    } else {
      ExpectReport(result, c.report);
      EXPECT_EQ(server.MessageCount(), 0);
    }
  }
}

// The trust file named by SSL_CERT_FILE decides verification. The server is accepted only when its
// issuer is in that file and its certificate names the host in the settings; otherwise the run
// ends with status 76 before anything is sent.
TEST(ProgramE2eTest, SubmitsOverImplicitTlsOnlyToAVerifiedServer) {
  TestPki pki;
  const std::string trust_ca = "SSL_CERT_FILE=" + pki.CaCertFile();
  // A trust file that holds a certificate, but not the server's issuer.
  const std::string trust_other = "SSL_CERT_FILE=" + pki.SelfSigned().cert_file;
  const char kHandshakeFailed[] =
      "EIdOSSLUnderlyingCryptoError: SSL で接続する際にエラーが発生しました。\r\n";
  struct Case {
    const char* name;
    testing::TestIdentity identity;
    std::string trust;
    int exit_status;
  };
  const Case cases[] = {
      {"trusted, names localhost", pki.Server(), trust_ca, 0},
      {"issuer not trusted", pki.Server(), trust_other, 76},
      {"names another host", pki.OtherHost(), trust_ca, 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealSmtpServer::Options options;
    options.auth_user = "web@example.com";
    options.auth_password = "secret";
    options.tls_cert_file = c.identity.cert_file;
    options.tls_key_file = c.identity.key_file;
    RealSmtpServer server(options);
    ProgramRunner runner;
    // The settings name "localhost", so the host name is checked against the certificate.
    runner.WriteSettings(
        Settings("localhost", server.Port(), 1, "web@example.com", "secret", 1));
    const ProgramResult result = RunWith(runner, kSimpleMessage, {c.trust});
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (c.exit_status == 0) {
      ExpectSuccess(result);
      ASSERT_EQ(server.MessageCount(), 1);
      EXPECT_EQ(server.Envelope(1),
                "helo: SmtpClient\ntls: TLSv1.3\nlogin: web@example.com\n"
                "mail from: <s@example.com>\nrcpt to: <r@example.com>\n");
      EXPECT_EQ(server.Message(1), "From: s@example.com\r\nTo: r@example.com\r\n\r\nHi\r\n\r\n");
    } else {
      const std::string failed = Ansi(kHandshakeFailed);
      // Only the start of the output is compared, because further text follows the handshake
      // report; the log must still match the whole output.
      EXPECT_EQ(result.out.substr(0, failed.size()), failed);
      EXPECT_EQ(result.log.value_or(""), result.out);
      EXPECT_EQ(server.MessageCount(), 0);
    }
  }
}

// Needs the privileged port 465 on 127.0.0.1; skipped where it cannot be had.
TEST(ProgramE2eTest, ImplicitTlsTurnsPort25Into465) {
  TestPki pki;
  const struct {
    const char* name;
    std::string port_setting;
  } cases[] = {{"smtp_port=25", "smtp_port=25\n"}, {"no smtp_port key", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealSmtpServer::Options options;
    options.tls_cert_file = pki.Server().cert_file;
    options.tls_key_file = pki.Server().key_file;
    options.port = 465;
    std::unique_ptr<RealSmtpServer> server;
    try {
      server = std::make_unique<RealSmtpServer>(options);
    } catch (const std::runtime_error& error) {
      // GTEST_SKIP returns from the test, so the remaining case is skipped as well.
      GTEST_SKIP() << "port 465 is not available: " << error.what();
    }
    ProgramRunner runner;
    // No auth keys are written, so this case runs without a login.
    runner.WriteSettings("[sendmail]\nsmtp_server=localhost\n" + c.port_setting +
                         "use_ssltls=1\n");
    ExpectSuccess(RunWith(runner, kSimpleMessage, {"SSL_CERT_FILE=" + pki.CaCertFile()}));
    EXPECT_EQ(server->MessageCount(), 1);
  }
}

// The program still opens a transaction for a message with no recipients; the server refuses DATA,
// which gives status 65 and no message.
TEST(ProgramE2eTest, AMessageWithoutRecipientsIsRefusedAtData) {
  RealSmtpServer server;
  ProgramRunner runner;
  runner.WriteSettings(Settings("127.0.0.1", server.Port()));
  const ProgramResult result = RunWith(runner, "From: s@example.com\nSubject: nobody\n\nHi\n");
  EXPECT_EQ(result.exit_status, 65);
  ExpectReport(result, "EIdSMTPReplyError: Error: need RCPT command\r\n");
  EXPECT_EQ(server.MessageCount(), 0);
}

// What the executable reports when a server refuses a step: the report line
// on the console and in the log, and an exit status that tells the caller
// whether the mail went out.
TEST(ProgramE2eTest, ReportsARefusedStepWithItsExitStatus) {
  using Script = std::function<void(ScriptedSmtpServer&)>;
  // The steps shared by the two cases that refuse something after the message was queued; the
  // cases capture it by reference.
  const Script accept_up_to_data = [](ScriptedSmtpServer& s) {
    s.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send("250 mx\r\n")
        .Expect("MAIL FROM: <s@example.com>").Send("250 ok\r\n")
        .Expect("RCPT TO: <r@example.com>").Send("250 ok\r\n")
        .Expect("RCPT TO: <t@example.com>").Send("250 ok\r\n")
        .Expect("DATA").Send("354 go\r\n")
        .ReadUntil("\r\n.\r\n").Send("250 queued\r\n");
  };
  struct Case {
    const char* name;
    Script script;
    int exit_status;
    std::string report;
  };
  const Case cases[] = {
      {"greeting refused",
       [](ScriptedSmtpServer& s) { s.Send("554 5.3.2 not now\r\n").ExpectClientClose(); }, 69,
       "EIdSMTPReplyError: not now\r\n"},
      {"second recipient refused",
       [](ScriptedSmtpServer& s) {
         s.Send("220 mx\r\n").Expect("EHLO SmtpClient").Send("250 mx\r\n")
             .Expect("MAIL FROM: <s@example.com>").Send("250 ok\r\n")
             .Expect("RCPT TO: <r@example.com>").Send("250 ok\r\n")
             .Expect("RCPT TO: <t@example.com>").Send("550 5.1.1 unknown\r\n")
             .ExpectClientClose();
       },
       65, "EIdSMTPReplyError: unknown\r\n"},
      {"RSET refused after the message was accepted",
       [&](ScriptedSmtpServer& s) {
         accept_up_to_data(s);
         // A refused RSET or QUIT after the 250 for the message still gets a report and a log, but
         // the status stays 0 because the mail went out.
         s.Expect("RSET").Send("500 5.5.1 what\r\n").ExpectClientClose();
       },
       0, "EIdSMTPReplyError: what\r\n"},
      {"QUIT refused after the message was accepted",
       [&](ScriptedSmtpServer& s) {
         accept_up_to_data(s);
         s.Expect("RSET").Send("250 ok\r\n").Expect("QUIT").Send("500 5.5.1 what\r\n")
             .ExpectClientClose();
       },
       0, "EIdSMTPReplyError: what\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    c.script(server);
    server.Start();
    ProgramRunner runner;
    runner.WriteSettings(Settings("127.0.0.1", server.Port()));
    const ProgramResult result =
        RunWith(runner, "From: s@example.com\nTo: r@example.com, t@example.com\n\nHi\n");
    EXPECT_EQ(result.exit_status, c.exit_status);
    ExpectReport(result, c.report);
    // Finish fails if the client strayed from the script or left part of it unplayed.
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

// A missing server name, with or without TLS, or a zero port is refused with status 78 before any
// connection; no server is started for these cases.
TEST(ProgramE2eTest, ReportsMissingServerSettingsAsConfigurationErrors) {
  struct Case {
    const char* name;
    std::string settings;
    std::string report;
  };
  const Case cases[] = {
      {"no server", "[sendmail]\nsmtp_port=25\n", "EIdHostRequired: A Host is required"},
      {"no server, TLS", "[sendmail]\nuse_ssltls=1\n", "EIdHostRequired: A Host is required"},
      {"port 0", "[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=0\n",
       "EIdPortRequired: A Port is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRunner runner;
    runner.WriteSettings(c.settings);
    const ProgramResult result = RunWith(runner, kSimpleMessage);
    EXPECT_EQ(result.exit_status, 78);
    ExpectReport(result, c.report);
  }
}

}  // namespace
}  // namespace brindleport
