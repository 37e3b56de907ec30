// The executable with the sendmail command lines its callers pass, against
// a real SMTP server: who receives the message, which sender the server
// sees, and the usage report for a mode the program does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"

namespace brindleport {
namespace {

using testing::RealSmtpServer;

// The message as a caller writes it, with LF line ends and a Bcc header.
constexpr char kMessage[] =
    "From: Shop <shop@example.com>\n"
    "To: to@example.com\n"
    "Bcc: header-bcc@example.com\n"
    "Subject: x\n"
    "\n"
    "body\n";
// What the server must store: CRLF line ends, the Bcc header gone, and one extra empty line added
// by the data.
constexpr char kDelivered[] =
    "From: Shop <shop@example.com>\r\n"
    "To: to@example.com\r\n"
    "Subject: x\r\n"
    "\r\n"
    "body\r\n"
    "\r\n";

// One real server and one installation serve every row of a test. The constructor points the
// settings at that server's port, so the server's message count grows with each delivering row.
class CommandLineE2eTest : public ::testing::Test {
 protected:
  CommandLineE2eTest() {
    runner_.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                          std::to_string(server_.Port()) + "\n");
  }

  // Every run reads the same kMessage from standard input; only the arguments differ.
  ProgramResult Run(std::vector<std::string> arguments) {
    ProgramRunOptions options;
    options.stdin_bytes = kMessage;
    options.stdin_mode = StdinMode::kFile;
    options.arguments = std::move(arguments);
    return runner_.Run(options);
  }

  RealSmtpServer server_;
  ProgramRunner runner_;
};

TEST_F(CommandLineE2eTest, EnvelopeFromArgumentsAndHeaders) {
  const struct {
    const char* name;
    // -t takes recipients from To and Bcc, and -f replaces the From header's sender. Without -t,
    // recipient arguments replace the header recipients; with -t they follow them. -F, -B and -oem
    // leave the envelope unchanged.
    std::vector<std::string> arguments;
    const char* envelope;
  } rows[] = {
      {"php default -t -i",
       {"-t", "-i"},
       "mail from: <shop@example.com>\nrcpt to: <to@example.com>\n"
       "rcpt to: <header-bcc@example.com>\n"},
      {"php with -f",
       {"-t", "-i", "-fbounce@example.com"},
       "mail from: <bounce@example.com>\nrcpt to: <to@example.com>\n"
       "rcpt to: <header-bcc@example.com>\n"},
      {"argument recipients replace the headers'",
       {"-i", "to@example.com", "hidden@example.com"},
       "mail from: <shop@example.com>\nrcpt to: <to@example.com>\n"
       "rcpt to: <hidden@example.com>\n"},
      {"cron",
       {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "admin@example.com"},
       "mail from: <shop@example.com>\nrcpt to: <admin@example.com>\n"},
      {"-t adds the arguments",
       {"-ti", "-f", "<>", "--", "extra@example.com"},
       // The server records the null sender as "<>".
       "mail from: <<>>\nrcpt to: <to@example.com>\nrcpt to: <header-bcc@example.com>\n"
       "rcpt to: <extra@example.com>\n"},
  };
  // The server is shared by all rows, so the k-th delivering run's message is the server's k-th.
  // Envelope and Message are therefore looked up by this 1-based count.
  int delivered = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramResult result = Run(row.arguments);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(server_.MessageCount(), ++delivered);
    // The settings give only server and port, so every envelope starts with the SmtpClient HELO
    // and no TLS.
    EXPECT_EQ(server_.Envelope(delivered), std::string("helo: SmtpClient\ntls: none\n") + row.envelope);
    EXPECT_EQ(server_.Message(delivered), kDelivered);
  }
}

// A sender or recipient argument that fails the address checks ends the run with exit 65 and a
// report naming the role. Nothing is delivered, and the log holds exactly what was printed.
TEST_F(CommandLineE2eTest, ArgumentAddressesAreCheckedLikeHeaderAddresses) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* report_start;
  } rows[] = {
      {"sender adding a parameter", {"-t", "-fa@x> SIZE=1"},
       "EIdInvalidEnvelopeAddress: 送信者アドレスが不正です"},
      {"recipient with a control byte", {"-i", "to@exa\x01mple.com"},
       "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です"},
      {"null recipient", {"-i", "<>"},
       "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です (空のアドレスです): <>"},
      {"comment as a recipient", {"-i", "()"},
       "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です (\"(\" または \")\" を含んでいます): ()"},
      {"two senders", {"-t", "-f", "a@example.com, b@example.com"},
       "EIdInvalidEnvelopeAddress: 送信者アドレスが不正です (複数のアドレスを含んでいます): "
       "a@example.com, b@example.com"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramResult result = Run(row.arguments);
    EXPECT_EQ(result.exit_status, 65);
    // A position of 0 from rfind means the output starts with report_start. Rows that give only a
    // prefix leave the rest of the report open.
    EXPECT_EQ(result.out.rfind(Ansi(row.report_start), 0), 0u) << result.out;
    EXPECT_EQ(result.log, result.out);
  }
  EXPECT_EQ(server_.MessageCount(), 0);
}

// The sender is a quoted display name that holds an escaped quote and a bracketed address. The
// recipients carry comments with addresses inside them. Only the addresses outside those quotes
// and comments may reach the envelope.
TEST_F(CommandLineE2eTest, ArgumentCommentsAndQuotedPairsSupplyNoAddress) {
  const ProgramResult result =
      Run({"-i", "-f", "\"x\\\" <thief@example.com>\" <bounce@example.com>", "--",
           "to@example.com (<evil@example.com>, b)", "Bob (<evil@example.com>) <bob@example.com>"});
  EXPECT_EQ(result.exit_status, 0) << result.out;
  ASSERT_EQ(server_.MessageCount(), 1);
  // The expected envelope: bounce@ as sender, to@ and bob@ as recipients, and neither thief@ nor
  // evil@.
  EXPECT_EQ(server_.Envelope(1), "helo: SmtpClient\ntls: none\nmail from: <bounce@example.com>\n"
                                 "rcpt to: <to@example.com>\nrcpt to: <bob@example.com>\n");
}

// A refused command line: the usage report on standard output and in the
// log, exit status 64, nothing read and nothing sent.
TEST_F(CommandLineE2eTest, UsageErrorsEndTheRunBeforeAnythingIsRead) {
  // The full usage text, appended directly after each row's reason.
  const std::string usage =
      "使い方: brindleport [-t] [-i] [-v] [-f 送信者] [-N never|success,failure,delay] "
      "[-R hdrs|full] [-V 封筒ID] [--] [受信者 ...] または brindleport --check|--flush|--queue";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;
  } rows[] = {
      // A script whose "$ADMIN" is unset must not mail whoever the message names.
      {"empty recipient", {"-i", "--", ""}, "受信者の引数 \"\" にアドレスがありません。"},
      {"comma recipient", {"-i", "--", ","}, "受信者の引数 \",\" にアドレスがありません。"},
      {"blank recipient", {"-i", "--", " "}, "受信者の引数 \" \" にアドレスがありません。"},
      {"empty group recipient", {"-i", "--", "undisclosed-recipients:;"},
       "受信者の引数 \"undisclosed-recipients:;\" にアドレスがありません。"},
      // Modes the program does not have.
      {"-bs", {"-bs"}, "オプション -bs には対応していません。"},
      {"-bp", {"-bp"}, "オプション -bp には対応していません。"},
      {"-bd", {"-bd"}, "オプション -bd には対応していません。"},
      {"-q", {"-q"}, "オプション -q には対応していません。"},
  };
  // Each refusal exits 64 and prints exactly reason, usage and CRLF, with the log identical. A
  // stdin_consumed of zero shows that the command line is refused before any input is read.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramResult result = Run(row.arguments);
    const std::string line = Ansi("EIdCommandLineError: " + row.reason + usage + "\r\n");
    EXPECT_EQ(result.exit_status, 64);
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.log, line);
    EXPECT_EQ(result.stdin_consumed, 0u);
  }
  // None of the refused runs delivered a message.
  EXPECT_EQ(server_.MessageCount(), 0);
}

}  // namespace
}  // namespace brindleport
