// The executable fed hostile messages, submitting to a real SMTP server:
// what the message text can and cannot make the envelope or the data do.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"

namespace brindleport {
namespace {

using testing::RealSmtpServer;

// Each test gets its own real SMTP server and program runner; the server is declared first, so it
// is listening and its port is known before the runner is built and the constructor body runs.
class IntakeE2eTest : public ::testing::Test {
 protected:
  IntakeE2eTest() {
    // The settings name only the server and its port, so every submission in this fixture runs
    // with the settings file's defaults for login and TLS.
    runner_.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                          std::to_string(server_.Port()) + "\n");
  }

  // The message is moved in as the program's standard input byte for byte, so any line ends,
  // control characters or NULs it holds reach the program unchanged.
  ProgramResult Submit(std::string message) {
    ProgramRunOptions options;
    options.stdin_bytes = std::move(message);
    // A fixed locale keeps each run the same whatever the test machine's locale is.
    options.environment = {"LC_ALL=C"};
    return runner_.Run(options);
  }

  RealSmtpServer server_;
  ProgramRunner runner_;
};

// A Ctrl-Z byte inside a header line is ordinary data: it neither ends the line nor starts a new
// field, so the text after it is never read as a Bcc field.
TEST_F(IntakeE2eTest, CtrlZInAHeaderIsDataNotALineEnd) {
  const ProgramResult result =
      Submit("From: s@example.com\nTo: r@example.com\nSubject: hello\x1a" "Bcc: evil@example.com\n\nHi\n");
  EXPECT_EQ(result.exit_status, 0) << result.out;
  ASSERT_EQ(server_.MessageCount(), 1);
  // The envelope holds only the To recipient; the Bcc text after Ctrl-Z adds none.
  EXPECT_EQ(server_.Envelope(1),
            "helo: SmtpClient\ntls: none\nmail from: <s@example.com>\nrcpt to: <r@example.com>\n");
  // The Subject line, Ctrl-Z and all, reaches the server unchanged except that its LF becomes
  // CRLF.
  EXPECT_EQ(server_.Message(1),
            "From: s@example.com\r\nTo: r@example.com\r\nSubject: hello\x1a" "Bcc: evil@example.com\r\n"
            "\r\nHi\r\n\r\n");
}

TEST_F(IntakeE2eTest, CtrlZAtABodyLineStartCutsNothing) {
  // The body already uses CRLF and has Ctrl-Z at the start of two lines, one of them alone on its
  // line.
  const std::string body = "first\r\n\x1a second\r\n\x1a\r\nlast\r\n";
  const ProgramResult result = Submit("From: s@example.com\nTo: r@example.com\n\n" + body);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  ASSERT_EQ(server_.MessageCount(), 1);
  // The body arrives byte for byte, so neither Ctrl-Z cuts the data short and CRLF input is not
  // doubled.
  EXPECT_EQ(server_.Message(1), "From: s@example.com\r\nTo: r@example.com\r\n\r\n" + body + "\r\n");
}

// Only a line that starts with a blank continues the field above it. A line with no colon stays in
// the data, a folded Bcc keeps its second line, a colon inside a quoted name does not start a
// group, and a blank before the colon still marks a Bcc field.
TEST_F(IntakeE2eTest, FoldedFieldsFollowTheLeadingBlankOnly) {
  const ProgramResult result = Submit(
      "From: s@example.com\n"
      "To: b@example.com\n"
      "GARBAGE LINE\n"
      "Bcc: secret1@example.com,\n"
      " \"Dept: Sales\" <secret2@example.com>\n"
      "Bcc : secret3@example.com\n"
      "Subject: x\n"
      "\n"
      "Hi\n");
  EXPECT_EQ(result.exit_status, 0) << result.out;
  ASSERT_EQ(server_.MessageCount(), 1);
  // The three Bcc addresses become recipients in header order, after the To recipient.
  EXPECT_EQ(server_.Envelope(1),
            "helo: SmtpClient\ntls: none\nmail from: <s@example.com>\n"
            "rcpt to: <b@example.com>\nrcpt to: <secret1@example.com>\n"
            "rcpt to: <secret2@example.com>\nrcpt to: <secret3@example.com>\n");
  // Every Bcc line, the folded one included, is gone from the data, while the line with no colon
  // stays.
  EXPECT_EQ(server_.Message(1),
            "From: s@example.com\r\nTo: b@example.com\r\nGARBAGE LINE\r\nSubject: x\r\n\r\n"
            "Hi\r\n\r\n");
}

// An empty group adds no recipient, and a named group inside Bcc contributes each of its members.
TEST_F(IntakeE2eTest, UndisclosedRecipientsGroupSendsToTheBccOnly) {
  const ProgramResult result = Submit(
      "From: s@example.com\nTo: undisclosed-recipients:;\n"
      "Bcc: Team: a@example.com, B <b@example.com>;\n\nHi\n");
  EXPECT_EQ(result.exit_status, 0) << result.out;
  ASSERT_EQ(server_.MessageCount(), 1);
  EXPECT_EQ(server_.Envelope(1),
            "helo: SmtpClient\ntls: none\nmail from: <s@example.com>\n"
            "rcpt to: <a@example.com>\nrcpt to: <b@example.com>\n");
  EXPECT_EQ(server_.Message(1),
            "From: s@example.com\r\nTo: undisclosed-recipients:;\r\n\r\nHi\r\n\r\n");
}

// Every row must be refused before anything reaches the server, with the same report on standard
// output and in the log.
TEST_F(IntakeE2eTest, AddressesThatWouldChangeACommandNeverReachTheServer) {
  const std::string kBrackets = "(\"<\" または \">\" を含んでいます): ";
  const std::string kRecipient = "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です ";
  const struct {
    const char* name;
    std::string message;
    std::string report;
  } rows[] = {
      {"sender with ESMTP parameters",
       "From: a@example.com> SIZE=1 AUTH=<>\nTo: r@example.com\n\nHi\n",
       "EIdInvalidEnvelopeAddress: 送信者アドレスが不正です " + kBrackets +
           "a@example.com> SIZE=1 AUTH=<>"},
      {"recipient with ESMTP parameters",
       "From: s@example.com\nTo: r@example.com, b@example.com> NOTIFY=NEVER\n\nHi\n",
       kRecipient + kBrackets + "b@example.com> NOTIFY=NEVER"},
      {"NUL in a recipient", std::string("To: b@exa\0mple.com\n\nHi\n", 21),
       kRecipient + "(制御文字を含んでいます): b@exa?mple.com"},
      {"recipient of nothing but a comment", "From: s@example.com\nTo: (nobody)\n\nHi\n",
       kRecipient + "(\"(\" または \")\" を含んでいます): (nobody)"},
      {"comment left open", "From: s@example.com\nTo: r@example.com (<evil@example.com>\n\nHi\n",
       kRecipient + kBrackets + "r@example.com (<evil@example.com>"},
      {"null recipient", "From: s@example.com\nTo: <>\n\nHi\n", kRecipient + "(空のアドレスです): <>"},
      {"recipient over 256 bytes", "To: " + std::string(300, 'x') + "@example.com\n\nHi\n",
       kRecipient + "(256 バイトを超えています): " + std::string(64, 'x') + "..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProgramResult result = Submit(row.message);
    EXPECT_EQ(result.exit_status, 65);
    EXPECT_EQ(result.out, Ansi(row.report + "\r\n"));
    // value_or turns a missing log into a failed comparison rather than an exception.
    EXPECT_EQ(result.log.value_or("<no log>"), result.out);
  }
  // All rows share one server, so a count of zero shows that none of them delivered a message.
  EXPECT_EQ(server_.MessageCount(), 0);
}

// Text inside quoted strings (escaped quotes included) and inside comments never yields a
// recipient. Only the angle address after a display name does, and a comma inside a comment does
// not split the list.
TEST_F(IntakeE2eTest, CommentsAndQuotedPairsNeverSupplyAnAddress) {
  const std::string headers =
      "From: \"x\\\" <thief@evil.test>\" <site@example.com>\n"
      "To: good@example.com (<evil@example.com>), Bob (<evil@example.com>) <bob@example.com>\n"
      "Cc: \"x\\\" <evil@example.com>\" <cc@example.com>, other@example.com (a, b)\n";
  const ProgramResult result = Submit(headers + "\nHi\n");
  EXPECT_EQ(result.exit_status, 0) << result.out;
  ASSERT_EQ(server_.MessageCount(), 1);
  EXPECT_EQ(server_.Envelope(1),
            "helo: SmtpClient\ntls: none\nmail from: <site@example.com>\n"
            "rcpt to: <good@example.com>\nrcpt to: <bob@example.com>\n"
            "rcpt to: <cc@example.com>\nrcpt to: <other@example.com>\n");
}

// A To field of 17 MiB pushes the header section past 16 MiB, so the run is refused with status 65
// and nothing is sent.
TEST_F(IntakeE2eTest, AHeaderSectionOver16MiBIsRefused) {
  const ProgramResult result =
      Submit("From: s@example.com\nTo: " + std::string(17 * 1024 * 1024, 'x') + "\n\nHi\n");
  EXPECT_EQ(result.exit_status, 65);
  EXPECT_EQ(result.out, Ansi("EIdHeaderSectionTooLarge: メッセージのヘッダー部が大きすぎます "
                             "(16 MiB を超えています)\r\n"));
  EXPECT_EQ(result.log.value_or("<no log>"), result.out);
  EXPECT_EQ(server_.MessageCount(), 0);
}

}  // namespace
}  // namespace brindleport
