// The built executable against servers that fail at every point of a whole
// successful dialogue (login, two recipients; plain and implicit TLS): the
// server closes, resets, goes silent or answers garbage there. Every run
// ends within its time-outs with one report line (the log holding exactly
// that line) and the exit status for what happened; a run reports success
// only once the server has accepted the message. Runs use the test build
// with 1-second time-outs.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/test_system.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/transport/tls/test_pki.h"
#include "tests/transport/tls/tls_test_server.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ServerBehaviour;
using testing::TestPki;
using testing::TlsServerSession;
using testing::TlsServerSettings;
using testing::TlsTestServer;

// The command a step waits for before it replies: none for the greeting;
// the end of the message data for the reply to ".".
constexpr char kNoCommand[] = "";
constexpr char kDataEnd[] = "\r\n.\r\n";

struct DialogueStep {
  const char* point;  // the reply the fault takes the place of
  const char* command;
  const char* reply;
};

// The server's side of a successful submission with login and two
// recipients.
constexpr DialogueStep kDialogue[] = {
    {"greeting", kNoCommand, "220 mx.test ESMTP\r\n"},
    {"EHLO", "EHLO SmtpClient", "250-mx.test\r\n250 AUTH LOGIN\r\n"},
    {"auth LOGIN", "auth LOGIN", "334 VXNlcm5hbWU6\r\n"},
    {"user name", "d2ViQGV4YW1wbGUuY29t", "334 UGFzc3dvcmQ6\r\n"},
    {"password", "c2VjcmV0", "235 2.7.0 ok\r\n"},
    {"MAIL FROM", "MAIL FROM: <s@example.com>", "250 ok\r\n"},
    {"first RCPT TO", "RCPT TO: <r@example.com>", "250 ok\r\n"},
    {"second RCPT TO", "RCPT TO: <t@example.com>", "250 ok\r\n"},
    {"DATA", "DATA", "354 go\r\n"},
    {"message data", kDataEnd, "250 2.0.0 queued\r\n"},
    {"RSET", "RSET", "250 ok\r\n"},
    {"QUIT", "QUIT", "221 bye\r\n"},
};
constexpr int kSteps = static_cast<int>(std::size(kDialogue));
// Point kSteps is the end: the fault takes the place of the server's close.
constexpr int kAfterQuit = kSteps;
// The implicit TLS handshake, before the greeting.
constexpr int kHandshake = -1;
constexpr int kAcceptedAt = 9;  // the reply to "." accepts the message

enum class Fault { kClose, kReset, kSilent, kGarbage };
constexpr Fault kFaults[] = {Fault::kClose, Fault::kReset, Fault::kSilent, Fault::kGarbage};

// Ends a reply at once, with a code the parser refuses; its escape
// sequence must not reach the report.
constexpr char kGarbage[] = "?!# \x1b[2J\x1b]0;owned\x07\r\n";

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kClose: return "close";
    case Fault::kReset: return "reset";
    case Fault::kSilent: return "silent";
    case Fault::kGarbage: return "garbage";
  }
  return "";
}

const char* PointName(int point) {
  if (point == kHandshake) return "TLS handshake";
  if (point == kAfterQuit) return "after 221";
  return kDialogue[point].point;
}

// What a run must end with: its exit status and the class of its report
// (none: no report at all).
struct Outcome {
  int exit_status;
  const char* report_class;
};

Outcome Expected(int point, Fault fault) {
  if (point == kHandshake) {
    switch (fault) {
      case Fault::kClose: return {76, "EIdOSSLConnectError"};
      case Fault::kReset: return {69, "EIdSocketError"};
      case Fault::kSilent: return {69, "EIdSocketError"};
      case Fault::kGarbage: return {76, "EIdOSSLUnderlyingCryptoError"};
    }
  }
  // After 221 the session is over: a fault there is nobody's failure.
  if (point == kAfterQuit) return {0, nullptr};
  const char* report_class = "";
  switch (fault) {
    case Fault::kClose: report_class = "EIdConnClosedGracefully"; break;
    case Fault::kReset: report_class = "EIdSocketError"; break;
    case Fault::kSilent: report_class = "EIdReadTimeout"; break;
    case Fault::kGarbage: report_class = "EIdException"; break;
  }
  // Once the message is accepted the run has succeeded, and a failing RSET
  // or QUIT is still reported.
  if (point > kAcceptedAt) return {0, report_class};
  return {fault == Fault::kGarbage ? 76 : 69, report_class};
}

std::string Settings(uint16_t port, int use_ssltls) {
  return "[sendmail]\nsmtp_server=" + std::string(use_ssltls ? "localhost" : "127.0.0.1") +
         "\nsmtp_port=" + std::to_string(port) +
         "\nauth=1\nauth_username=web@example.com\nauth_password=secret\nuse_ssltls=" +
         std::to_string(use_ssltls) + "\n";
}

constexpr char kMessage[] =
    "From: s@example.com\nTo: r@example.com\nCc: t@example.com\nSubject: walk\n\nbody\n";

// Plain SMTP: the scripted server plays the dialogue up to `point` and then
// the fault.
void ScriptPlain(int point, Fault fault, ScriptedSmtpServer* server) {
  for (int i = 0; i < kSteps && i <= point; ++i) {
    const DialogueStep& step = kDialogue[i];
    if (std::string_view(step.command) == kDataEnd) {
      server->ReadUntil(kDataEnd);
    } else if (*step.command != '\0') {
      server->Expect(step.command);
    }
    if (i < point) server->Send(step.reply);
  }
  switch (fault) {
    case Fault::kClose: server->Close(); break;
    case Fault::kReset: server->Reset(); break;
    case Fault::kSilent: server->ExpectClientClose(); break;
    case Fault::kGarbage: server->Send(kGarbage).ExpectClientClose(); break;
  }
}

// The same over TLS, on the TLS test server's session.
void PlayTls(int point, Fault fault, TlsServerSession& session) {
  for (int i = 0; i < kSteps && i <= point; ++i) {
    const DialogueStep& step = kDialogue[i];
    if (std::string_view(step.command) == kDataEnd) {
      for (std::string line = session.ReadLine(); !line.empty() && line != ".\r\n";) {
        line = session.ReadLine();
      }
    } else if (*step.command != '\0') {
      session.ReadLine();
    }
    if (i < point) session.Write(step.reply);
  }
  switch (fault) {
    case Fault::kClose: session.CloseTcp(); break;
    case Fault::kReset: session.CloseTcp(/*reset=*/true); break;
    case Fault::kSilent: session.ReadUntilClosed(); break;
    case Fault::kGarbage:
      session.Write(kGarbage);
      session.ReadUntilClosed();
      break;
  }
}

void ExpectOutcome(int point, Fault fault, const ProgramResult& result,
                   Clock::duration took) {
  const Outcome outcome = Expected(point, fault);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, outcome.exit_status) << result.out;
  EXPECT_EQ(result.err, "");
  // Time-outs of 1 s for the connect and each reply; a run meets at most
  // one expired wait, and a second-QUIT wait after 221.
  EXPECT_LT(took, std::chrono::seconds(6));
  if (outcome.report_class == nullptr) {
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.log.has_value());
    return;
  }
  const std::string prefix = std::string(outcome.report_class) + ": ";
  EXPECT_EQ(result.out.substr(0, prefix.size()), prefix) << result.out;
  ASSERT_GE(result.out.size(), 2u);
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "\r\n");
  EXPECT_EQ(result.log.value_or("<no log>"), result.out);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

struct WalkCase {
  int point;
  Fault fault;
};

// Wine's recv returns 0 once select has seen a reset, where Windows gives
// 10054: under Wine a reset that makes a report reads as a graceful close.
constexpr char kWineReset[] =
    "Wine: recv after select saw a reset returns 0 (a graceful close), not 10054";
bool ResetReadsAsCloseHere(const WalkCase& c) {
  return c.fault == Fault::kReset && Expected(c.point, c.fault).report_class != nullptr &&
         test::RunningOnWine();
}

void PrintTo(const WalkCase& c, std::ostream* out) {
  *out << PointName(c.point) << ", " << FaultName(c.fault);
}

std::string CaseName(const ::testing::TestParamInfo<WalkCase>& info) {
  std::string name = std::string(PointName(info.param.point)) + "_" + FaultName(info.param.fault);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::vector<WalkCase> Walk(bool with_handshake) {
  std::vector<WalkCase> cases;
  for (int point = with_handshake ? kHandshake : 0; point <= kAfterQuit; ++point) {
    for (Fault fault : kFaults) cases.push_back({point, fault});
  }
  return cases;
}

class PlainFaultWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(PlainFaultWalkTest, EndsWithItsReportAndExitStatus) {
  const WalkCase& c = GetParam();
  if (ResetReadsAsCloseHere(c)) GTEST_SKIP() << kWineReset;
  ScriptedSmtpServer server;
  ScriptPlain(c.point, c.fault, &server);
  server.Start();
  ProgramRunner runner(BRINDLEPORT_SHORT_TIMEOUT_EXECUTABLE);
  runner.WriteSettings(Settings(server.Port(), 0));
  ProgramRunOptions options;
  options.stdin_bytes = kMessage;
  const auto started = Clock::now();
  const ProgramResult result = runner.Run(options);
  ExpectOutcome(c.point, c.fault, result, Clock::now() - started);
  // The client said what the dialogue asked of it up to the fault.
  EXPECT_TRUE(server.Finish()) << server.Failure();
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, PlainFaultWalkTest, ::testing::ValuesIn(Walk(false)),
                         CaseName);

class TlsFaultWalkTest : public ::testing::TestWithParam<WalkCase> {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static TestPki* pki_;
};

TestPki* TlsFaultWalkTest::pki_ = nullptr;

ServerBehaviour HandshakeBehaviour(Fault fault) {
  switch (fault) {
    case Fault::kClose: return ServerBehaviour::kCloseDuringHandshake;
    case Fault::kReset: return ServerBehaviour::kResetDuringHandshake;
    case Fault::kSilent: return ServerBehaviour::kSilent;
    case Fault::kGarbage: return ServerBehaviour::kPlainText;
  }
  return ServerBehaviour::kTls;
}

TEST_P(TlsFaultWalkTest, EndsWithItsReportAndExitStatus) {
  const WalkCase& c = GetParam();
  if (ResetReadsAsCloseHere(c)) GTEST_SKIP() << kWineReset;
  TlsServerSettings settings;
  settings.identity = pki_->Server();
  if (c.point == kHandshake) settings.behaviour = HandshakeBehaviour(c.fault);
  TlsTestServer server(settings,
                       [&c](TlsServerSession& session) { PlayTls(c.point, c.fault, session); });
  ProgramRunner runner(BRINDLEPORT_SHORT_TIMEOUT_EXECUTABLE);
  runner.WriteSettings(Settings(server.Port(), 1));
  ProgramRunOptions options;
  options.stdin_bytes = kMessage;
  options.environment = {"SSL_CERT_FILE=" + pki_->CaCertFile()};
  const auto started = Clock::now();
  const ProgramResult result = runner.Run(options);
  ExpectOutcome(c.point, c.fault, result, Clock::now() - started);
  server.Finish();
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, TlsFaultWalkTest, ::testing::ValuesIn(Walk(true)),
                         CaseName);

// A reply error's text is the server's: its control bytes are shown as "?"
// and a huge reply makes a report of at most 16 KiB that says it was cut.
TEST(HostileReplyReportTest, ReportIsCleanedAndCut) {
  std::string huge;
  for (int i = 0; i < 997; ++i) huge += "554-" + std::string(16000, 'Q') + "\r\n";
  huge += "554 end\r\n";
  const struct {
    const char* name;
    std::string greeting;
    std::string report;
  } rows[] = {
      {"escape sequences", "554 5.3.2 \x1b[2J\x1b]0;owned\x07 go \raway\r\n",
       "EIdSMTPReplyError: ?[2J?]0;owned? go ?away\r\n\r\n"},
      {"997 lines of 16 kB", huge, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSmtpServer server;
    // The client closes only after it has read, cleaned and cut 16 MB of reply,
    // which a sanitizer build on a busy machine may take well over 5 s to do.
    server.SetStepTimeout(60000);
    server.Send(row.greeting).ExpectClientClose();
    server.Start();
    // The real time-outs: 16 MB of reply takes a sanitizer build a while.
    ProgramRunner runner;
    runner.WriteSettings(Settings(server.Port(), 0));
    ProgramRunOptions options;
    options.stdin_bytes = kMessage;
    const ProgramResult result = runner.Run(options);
    EXPECT_EQ(result.exit_status, 69);
    EXPECT_EQ(result.log.value_or("<no log>"), result.out);
    if (!row.report.empty()) {
      EXPECT_EQ(result.out, Ansi(row.report));
    } else {
      const std::string mark = Ansi(" ...(16 KiB を超える部分は省略)\r\n");
      EXPECT_LE(result.out.size(), 16 * 1024 + 2u);
      EXPECT_EQ(result.out.substr(0, 33), "EIdSMTPReplyError: " + std::string(14, 'Q'));
      ASSERT_GT(result.out.size(), mark.size());
      EXPECT_EQ(result.out.substr(result.out.size() - mark.size()), mark);
    }
    EXPECT_TRUE(server.Finish()) << server.Failure();
  }
}

}  // namespace
}  // namespace brindleport
