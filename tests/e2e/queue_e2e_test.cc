// The mail queue as users run it: with queue_dir set, a submission whose
// delivery fails for a reason a later try may cure is kept and the caller
// sees success; --flush delivers it later, once, byte for byte; a permanent
// failure is reported as without a queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/start_gate.h"
#include "tests/transport/tls/test_pki.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;
using testing::RealSmtpServer;
using testing::TestPki;

const char kMessage[] = "From: s@example.com\nTo: r@example.com\nBcc: hidden@example.com\n\n"
                        "Hi\n.dot line\n\xE3\x81\x82 8-bit\n";
// What the server receives of kMessage: the Bcc field gone, CR LF line ends,
// and the empty line the data ends with.
const char kReceived[] = "From: s@example.com\r\nTo: r@example.com\r\n\r\n"
                         "Hi\r\n.dot line\r\n\xE3\x81\x82 8-bit\r\n\r\n";
// What an entry keeps of it: the bytes that go out in the data phase,
// leading dots doubled.
const char kWire[] = "From: s@example.com\r\nTo: r@example.com\r\n\r\n"
                     "Hi\r\n..dot line\r\n\xE3\x81\x82 8-bit\r\n";

std::string Settings(uint16_t port, const std::string& queue_dir = "queue",
                     const std::string& more = "") {
  std::string settings = "[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" + std::to_string(port) +
                         "\n" + more;
  if (!queue_dir.empty()) settings += "queue_dir=" + queue_dir + "\n";
  return settings;
}

// A plain submission: the message goes on stdin and no arguments are passed.
ProgramResult Submit(const ProgramRunner& runner, const std::string& message = kMessage) {
  ProgramRunOptions options;
  options.stdin_bytes = message;
  return runner.Run(options);
}

// Runs one mode such as --flush, --queue or --check. Stdin is closed so the program cannot block
// on input. Only the killed-flush test shortens the one-minute limit.
ProgramResult RunMode(const ProgramRunner& runner, const std::string& mode,
                      std::chrono::milliseconds time_limit = std::chrono::seconds(60)) {
  ProgramRunOptions options;
  options.arguments = {mode};
  options.stdin_mode = StdinMode::kClosed;
  options.time_limit = time_limit;
  return runner.Run(options);
}

// Reads in binary so CR LF pairs and 8-bit bytes come back exactly as stored.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Binary and truncating, so the file holds exactly `content` with no newline translation; the Size
// field of an entry counts these very bytes.
void WriteAll(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The entries waiting in `directory` (no temporary files, not failed/),
// oldest first.
std::vector<std::string> Entries(const fs::path& directory) {
  std::vector<std::string> names;
  // directory_iterator would throw on a missing directory, so a missing queue counts as empty.
  if (!fs::exists(directory)) return names;
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    // Only regular files count, which keeps the failed/ subdirectory out. A leading dot marks a
    // file the program has not yet made an entry.
    if (item.is_regular_file() && name[0] != '.') names.push_back(name);
  }
  // Ids in the form EntryId builds start with a fixed-width time stamp, so byte order is time
  // order; for example, ...000001Z sorts before ...000002Z.
  std::sort(names.begin(), names.end());
  return names;
}

// Lists the dot-prefixed names of any kind, the opposite of Entries. Unlike Entries, it throws if
// `directory` is missing.
std::vector<std::string> Leftovers(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// A header field of an entry file.
std::string Field(const std::string& entry, const std::string& key) {
  // The key must start the text or follow a newline, so it never matches the tail of a longer key.
  // It goes into the pattern unescaped, so keys must hold no regex metacharacters. The first match
  // wins, and the field line must end in a newline.
  const std::regex field("(^|\n)" + key + ": ([^\n]*)\n");
  std::smatch match;
  return std::regex_search(entry, match, field) ? match[2].str() : "<none>";
}

// Makes every waiting entry due now, as if its wait had passed.
void MakeDue(const fs::path& directory) {
  for (const std::string& name : Entries(directory)) {
    const fs::path path = directory / name;
    // Only the first Next-Try line is rewritten, so a matching line in the message data stays
    // untouched. For example, "Next-Try: 12345" becomes "Next-Try: 0", a time already passed.
    WriteAll(path, std::regex_replace(ReadAll(path), std::regex("\nNext-Try: [0-9]+\n"),
                                      "\nNext-Try: 0\n", std::regex_constants::format_first_only));
  }
}

// An entry as the program writes one, for tests that need many at once.
std::string EntryText(const std::string& recipient, const std::string& data,
                      int64_t created = 2000000000) {
  // Fields as a queued entry carries them after one failed socket try: one attempt, Next-Try 0 so
  // it is due at once, and Size computed from `data`, so the entry is whole. The damaged-entry
  // cases alter this text afterwards.
  return "Brindleport-Queue-Entry: 1\nCreated: " + std::to_string(created) +
         "\nAttempts: 1\nNext-Try: 0\nLast-Status: 69\nLast-Failure: EIdSocketError: down\n"
         "Sender: s@example.com\nRecipient: " + recipient + "\nSize: " +
         std::to_string(data.size()) + "\n\n" + data;
}

std::string EntryId(int n) {
  char id[40];
  // The counter is zero-padded to six digits, so ids sort in n order up to 999999. The 32
  // characters plus the terminator fit in `id`. For example, EntryId(3) ends in
  // "000003Z-0000abcd".
  std::snprintf(id, sizeof id, "20260101T000000.%06dZ-0000abcd", n);
  return id;
}

class QueueE2eTest : public ::testing::Test {
 protected:
  // The queue directory exists before any run.
  QueueE2eTest() { fs::create_directory(queue_); }

  // runner_ must stay declared before queue_: members are built in declaration order, and queue_'s
  // initializer calls runner_.PathOf.
  ProgramRunner runner_;
  fs::path queue_ = fs::path(runner_.PathOf("queue"));
};

TEST_F(QueueE2eTest, MessagesQueuedWhileTheServerIsDownArriveOnceAfterFlush) {
  auto server = std::make_unique<RealSmtpServer>();
  const uint16_t port = server->Port();
  runner_.WriteSettings(Settings(port));
  // While the server is up, the first submission is delivered directly and nothing is queued.
  ASSERT_EQ(Submit(runner_).exit_status, 0);
  ASSERT_EQ(server->MessageCount(), 1);
  server.reset();  // the server goes down

  const std::string second = std::string(kMessage) + "second\n";
  // Both submissions fail to connect, yet each exits 0 and prints nothing, since the message was
  // queued.
  for (const std::string& message : {std::string(kMessage), second}) {
    const ProgramResult result = Submit(runner_, message);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  const std::vector<std::string> entries = Entries(queue_);
  ASSERT_EQ(entries.size(), 2u);
  // One log line naming the entry and the failure that queued it.
  const std::string log = runner_.ReadFile("Brindleport.log").value_or("");
  // rfind(x, 0) == 0 tests that the log starts with x. It starts with the second submission's
  // line, so the log holds what the last run wrote.
  EXPECT_EQ(log.rfind(Ansi("queued " + entries[1] + ": EIdSocketError: "), 0), 0u) << log;
  // Field returns only the first Recipient line; the flush output below shows that the Bcc
  // recipient is kept too.
  EXPECT_EQ(Field(ReadAll(queue_ / entries[0]), "Recipient"), "r@example.com");

  RealSmtpServer::Options options;
  options.port = port;
  // The restarted server takes the same port, so the settings already written still point at it.
  RealSmtpServer restarted(options);
  // Not due yet: the first wait is a minute.
  EXPECT_EQ(RunMode(runner_, "--flush").out, "");
  EXPECT_EQ(restarted.MessageCount(), 0);
  MakeDue(queue_);
  const ProgramResult flush = RunMode(runner_, "--flush");
  EXPECT_EQ(flush.exit_status, 0);
  // Entries go out in name order, oldest first, and each line lists every recipient, the Bcc
  // address included.
  EXPECT_EQ(flush.out, entries[0] + " to r@example.com, hidden@example.com: delivered\n" +
                           entries[1] + " to r@example.com, hidden@example.com: delivered\n");
  ASSERT_EQ(restarted.MessageCount(), 2);
  EXPECT_EQ(restarted.Message(1), kReceived);
  // sizeof counts the terminating NUL, so dropping 3 bytes removes the NUL and the final "\r\n",
  // leaving the data ending at "8-bit\r\n"; the second message's extra line and end are then
  // appended.
  EXPECT_EQ(restarted.Message(2), std::string(kReceived, sizeof kReceived - 3) + "second\r\n\r\n");
  EXPECT_EQ(restarted.Envelope(1),
            "helo: SmtpClient\ntls: none\nmail from: <s@example.com>\n"
            "rcpt to: <r@example.com>\nrcpt to: <hidden@example.com>\n");
  EXPECT_TRUE(Entries(queue_).empty());
  // Nothing is sent twice.
  EXPECT_EQ(RunMode(runner_, "--flush").out, "");
  EXPECT_EQ(restarted.MessageCount(), 2);
}

TEST_F(QueueE2eTest, EachTemporaryFailureDoublesTheWait) {
  // Nothing listens on this port, so every try fails with a temporary socket error.
  runner_.WriteSettings(Settings(UnusedLoopbackPort()));
  ASSERT_EQ(Submit(runner_).exit_status, 0);
  const std::string id = Entries(queue_).at(0);
  EXPECT_EQ(Field(ReadAll(queue_ / id), "Attempts"), "1");
  // Waits of 120 s after the second attempt and 240 s after the third, doubling from the first
  // minute.
  for (const auto& [attempts, wait] : {std::pair{"2", 120}, std::pair{"3", 240}}) {
    SCOPED_TRACE(attempts);
    MakeDue(queue_);
    // Taken before the run, so a correct Next-Try is at least `before + wait`; the 5-second upper
    // margin covers the run's own time.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const ProgramResult flush = RunMode(runner_, "--flush");
    EXPECT_EQ(flush.exit_status, 0);
    EXPECT_EQ(flush.out.rfind(id + " to r@example.com, hidden@example.com: deferred, next try in ",
                              0),
              0u)
        << flush.out;
    const std::string entry = ReadAll(queue_ / id);
    EXPECT_EQ(Field(entry, "Attempts"), attempts);
    const int64_t next = std::stoll(Field(entry, "Next-Try"));
    EXPECT_GE(next, before + wait);
    EXPECT_LE(next, before + wait + 5);
  }
  const ProgramResult list = RunMode(runner_, "--queue");
  EXPECT_EQ(list.exit_status, 0);
  EXPECT_EQ(list.out.rfind(id + " age ", 0), 0u) << list.out;
  // The 240-second wait is listed as 4m.
  EXPECT_NE(list.out.find(", next try in 4m, to r@example.com, hidden@example.com, last failure: "
                          "EIdSocketError: "),
            std::string::npos)
      << list.out;
  // The queue path is printed with a trailing separator, "/" on POSIX.
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_NE(list.out.find("\nqueue " + queue_.string() + separator + ": 1 waiting\n"),
            std::string::npos)
      << list.out;
  const ProgramResult check = RunMode(runner_, "--check");
  // --check reports the queue first, as usable with its one waiting entry.
  EXPECT_EQ(check.out.rfind("queue: " + queue_.string() + separator + " usable, 1 waiting\n", 0),
            0u)
      << check.out;
}

// The scripted dialogue up to the failing reply at `step`; "greeting" makes
// the greeting itself the reply.
void ScriptFailure(const std::string& step, const std::string& reply, ScriptedSmtpServer* server) {
  // The greeting itself carries the failing reply, and the connection closes at once.
  if (step == "greeting") {
    server->Send(reply).Close();
    return;
  }
  server->Send("220 hi\r\n");
  if (step == "login") {
    server->Expect("EHLO SmtpClient").Send("250-hi\r\n250 AUTH LOGIN\r\n");
    // The two 334 challenges are answered by whatever line the client sends; the username and
    // password lines are read but not checked.
    server->Expect("auth LOGIN").Send("334 VXNlcm5hbWU6\r\n").ReadUntil("\r\n");
    server->Send("334 UGFzc3dvcmQ6\r\n").ReadUntil("\r\n").Send(reply).Close();
    return;
  }
  server->Expect("EHLO SmtpClient").Send("250 hi\r\n");
  server->Expect("MAIL FROM: <s@example.com>").Send("250 ok\r\n");
  server->Expect("RCPT TO: <r@example.com>");
  // The reply goes to the first RCPT, so the hidden recipient is never asked for.
  if (step == "rcpt") {
    server->Send(reply).Close();
    return;
  }
  // Any other step, such as "data", runs the whole dialogue and gives the reply after the
  // end-of-data line "\r\n.\r\n".
  server->Send("250 ok\r\n").Expect("RCPT TO: <hidden@example.com>").Send("250 ok\r\n");
  server->Expect("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Send(reply).Close();
}

TEST(QueueFailureTableTest, OnlyFailuresALaterTryMayCureAreQueued) {
  struct Case {
    const char* name;
    std::string step;  // scripted: where the reply comes; else "refused", "timeout", "tls"
    std::string reply;
    int reported_status;  // 0: queued
    const char* report;   // the report's class, queued or reported
  };
  const Case cases[] = {
      {"connection refused", "refused", "", 0, "EIdSocketError: "},
      {"connect timed out", "timeout", "", 0, "EIdConnectTimeout: "},
      {"421 greeting", "greeting", "421 busy\r\n", 0, "EIdSMTPReplyError: busy"},
      {"450 at RCPT", "rcpt", "450 mailbox busy\r\n", 0, "EIdSMTPReplyError: mailbox busy"},
      {"451 at the end of data", "data", "451 try later\r\n", 0, "EIdSMTPReplyError: try later"},
      {"550 at RCPT", "rcpt", "550 no such user\r\n", 65, "EIdSMTPReplyError: no such user"},
      {"535 login", "login", "535 bad credentials\r\n", 77, "EIdSMTPReplyError: bad credentials"},
      {"TLS verification", "tls", "", 76, "EIdOSSLUnderlyingCryptoError: "},
  };
  // Each case gets its own runner, queue directory and server, so entries from one case never show
  // in another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRunner runner(BRINDLEPORT_SHORT_TIMEOUT_EXECUTABLE);
    const fs::path queue = runner.PathOf("queue");
    fs::create_directory(queue);
    ScriptedSmtpServer scripted;
    // Only the objects a case needs are created; the pointers keep them alive until the run is
    // over.
    std::unique_ptr<UnresponsiveListener> unresponsive;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<RealSmtpServer> tls_server;
    std::vector<std::string> environment;
    uint16_t port = scripted.Port();
    std::string more;
    if (c.step == "refused") {
      port = UnusedLoopbackPort();
    } else if (c.step == "timeout") {
      unresponsive = std::make_unique<UnresponsiveListener>();
      port = unresponsive->Port();
    } else if (c.step == "tls") {
      pki = std::make_unique<TestPki>();
      RealSmtpServer::Options options;
      options.tls_cert_file = pki->SelfSigned().cert_file;
      options.tls_key_file = pki->SelfSigned().key_file;
      tls_server = std::make_unique<RealSmtpServer>(options);
      port = tls_server->Port();
      more = "use_ssltls=1\n";
      environment = {"SSL_CERT_FILE=" + pki->CaCertFile()};
    } else {
      ScriptFailure(c.step, c.reply, &scripted);
      scripted.Start();
      // The auth settings make the client log in, which the "login" script expects.
      if (c.step == "login") more = "auth=1\nauth_username=u\nauth_password=p\n";
    }
    runner.WriteSettings(Settings(port, "queue", more));
    ProgramRunOptions options;
    options.stdin_bytes = kMessage;
    options.environment = environment;
    const ProgramResult result = runner.Run(options);
    const std::vector<std::string> entries = Entries(queue);
    const std::string log = runner.ReadFile("Brindleport.log").value_or("");
    EXPECT_EQ(result.exit_status, c.reported_status) << result.out;
    if (c.reported_status == 0) {
      EXPECT_EQ(result.out, "");
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(log.rfind(Ansi("queued " + entries[0] + ": " + c.report), 0), 0u) << log;
      // The whole message for every recipient, even after an accepted RCPT.
      const std::string entry = ReadAll(queue / entries[0]);
      // The data after the first empty line is the wire form, dot doubled, even in the "data"
      // case, where the server had already read it.
      EXPECT_EQ(entry.substr(entry.find("\n\n") + 2), kWire);
      // Last-Status is 69 whatever the kind of temporary failure.
      EXPECT_EQ(Field(entry, "Last-Status"), "69");
    } else {
      // A permanent failure leaves nothing queued. It is printed as it would be without a queue,
      // and the log holds exactly that output.
      EXPECT_TRUE(entries.empty());
      EXPECT_EQ(result.out.rfind(Ansi(c.report), 0), 0u) << result.out;
      EXPECT_EQ(log, result.out);
    }
  }
}

// The dialogue of a flush that delivers one entry: EHLO answered with
// `capabilities`, then `envelope` (MAIL FROM and RCPT TO lines) and the data.
void ScriptDelivery(const std::string& capabilities, const std::vector<std::string>& envelope,
                    ScriptedSmtpServer* server) {
  // After the 250 for the data, the client must send RSET and then QUIT. Start comes last, so
  // callers add no further steps.
  server->Send("220 hi\r\n").Expect("EHLO SmtpClient").Send(capabilities);
  for (const std::string& line : envelope) server->Expect(line).Send("250 ok\r\n");
  server->Expect("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Send("250 ok\r\n");
  server->Expect("RSET").Send("250 ok\r\n").Expect("QUIT").Send("221 bye\r\n").Close();
  server->Start();
}

// -N, -R and -V of the run that queued the message go out with the flush.
TEST_F(QueueE2eTest, AQueuedEntryKeepsItsDsnRequest) {
  runner_.WriteSettings(Settings(UnusedLoopbackPort()));
  ProgramRunOptions options;
  // The DSN values must survive in the entry, since the flush below runs without these arguments.
  options.arguments = {"-N", "success,failure", "-R", "hdrs", "-V", "q+1"};
  options.stdin_bytes = "From: s@example.com\nTo: r@example.com\n\nHi\n";
  ASSERT_EQ(runner_.Run(options).exit_status, 0);
  const std::string id = Entries(queue_).at(0);
  MakeDue(queue_);
  ScriptedSmtpServer server;
  // The server offers DSN, so the client sends the values: RET and NOTIFY in upper case, and the
  // "+" of q+1 as +2B in xtext, giving ENVID=q+2B1.
  ScriptDelivery("250-hi\r\n250 DSN\r\n",
                 {"MAIL FROM: <s@example.com> RET=HDRS ENVID=q+2B1",
                  "RCPT TO: <r@example.com> NOTIFY=SUCCESS,FAILURE"},
                 &server);
  // Only the server changes; the same queue directory is flushed.
  runner_.WriteSettings(Settings(server.Port()));
  const ProgramResult flush = RunMode(runner_, "--flush");
  // Finish is true only if the client followed the script step by step.
  EXPECT_TRUE(server.Finish()) << server.Failure();
  EXPECT_EQ(flush.out, id + " to r@example.com: delivered\n");
  EXPECT_TRUE(Entries(queue_).empty());
}

// A queued Unicode envelope goes out as the run would have sent it: the
// domain as A-labels, the mailbox in UTF-8 with SMTPUTF8, and to a server
// without SMTPUTF8 not at all (a permanent failure). The entry keeps the
// envelope in UTF-8 whatever the code page, so the test writes it as a run
// does.
TEST_F(QueueE2eTest, AQueuedUnicodeEnvelopeIsSentAsTheRunWouldHave) {
  const std::string domain = "\xE4\xBE\x8B\xE3\x81\x88.jp";  // 例え.jp
  const std::string recipient =
      "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC@" + domain;  // ユーザー@例え.jp
  const struct {
    const char* name;
    std::string capabilities;
    std::vector<std::string> envelope;
    int status;
    std::string result;
  } cases[] = {
      {"SMTPUTF8 offered", "250-hi\r\n250 SMTPUTF8\r\n",
       {"MAIL FROM: <s@xn--r8jz45g.jp> SMTPUTF8",
        "RCPT TO: <\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC@xn--r8jz45g.jp>"},
       0, "delivered"},
      {"SMTPUTF8 not offered", "250 hi\r\n", {}, 65, "failed: EIdSMTPUTF8NotOffered: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case, so the cases never share an entry.
    const std::string id = EntryId(++n);
    // The entry is written directly, with the Sender replaced by an address in the Unicode domain.
    WriteAll(queue_ / id, std::regex_replace(EntryText(recipient, "Hi\r\n"),
                                             std::regex("\nSender: s@example.com\n"),
                                             "\nSender: s@" + domain + "\n"));
    ScriptedSmtpServer server;
    if (c.envelope.empty()) {
      // Nothing after EHLO: the envelope is refused before MAIL.
      server.Send("220 hi\r\n").Expect("EHLO SmtpClient").Send(c.capabilities);
      // The client must close the connection after EHLO without sending MAIL.
      server.ExpectClientClose().Start();
    } else {
      ScriptDelivery(c.capabilities, c.envelope, &server);
    }
    runner_.WriteSettings(Settings(server.Port()));
    const ProgramResult flush = RunMode(runner_, "--flush");
    EXPECT_TRUE(server.Finish()) << server.Failure();
    EXPECT_EQ(flush.exit_status, c.status);
    EXPECT_EQ(flush.out.rfind(Ansi(id + " to " + recipient + ": " + c.result), 0), 0u)
        << flush.out;
    EXPECT_TRUE(Entries(queue_).empty());
    // Only the failing case leaves a copy in failed/.
    EXPECT_EQ(fs::exists(queue_ / "failed" / id), c.status != 0);
  }
}

TEST_F(QueueE2eTest, AnUnusableQueueDirectoryReportsTheOriginalFailure) {
  // A regular file named "a-file" sits beside the queue directory, so that queue_dir cannot be a
  // directory. The "missing/queue" case has no parent directory.
  WriteAll(queue_.parent_path() / "a-file", "");
  for (const std::string dir : {"missing/queue", "a-file"}) {
    SCOPED_TRACE(dir);
    runner_.WriteSettings(Settings(UnusedLoopbackPort(), dir));
    const ProgramResult result = Submit(runner_);
    // With no usable queue, the connection failure is reported with status 69, as if no queue were
    // set.
    EXPECT_EQ(result.exit_status, 69);
    EXPECT_EQ(result.out.rfind(Ansi("EIdSocketError: "), 0), 0u) << result.out;
    EXPECT_EQ(runner_.ReadFile("Brindleport.log").value_or(""), result.out);
  }
  // --check says so.
  const ProgramResult check = RunMode(runner_, "--check");
  EXPECT_NE(check.out.find("queue: "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(" not usable: EFCreateError: "), std::string::npos) << check.out;
}

#ifndef _WIN32
// A queue directory the account may read but not write (Windows' rights are
// not the test's to change): a submission reports its failure, and a flush
// sends nothing, since it could not remove what it delivered and every
// flush would send it again.
TEST_F(QueueE2eTest, AQueueDirectoryTheAccountCannotWriteIsNeitherFilledNorFlushed) {
  // as_nobody runs the program under another account, which only root can arrange.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // Mode 0755: everyone may read and enter, and only the owner, root, may write.
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(runner_.directory(), readable);
  fs::permissions(runner_.executable(), readable);
  fs::permissions(queue_, readable);
  const std::string id = EntryId(1);
  WriteAll(queue_ / id, EntryText("r@example.com", "Hi\r\n"));
  fs::permissions(queue_ / id, readable);
  RealSmtpServer server;
  runner_.WriteSettings(Settings(UnusedLoopbackPort()));
  runner_.WriteFile("Brindleport.log", "");
  // The log is writable by all, so the other account can still record its failure.
  fs::permissions(runner_.PathOf("Brindleport.log"), fs::perms::all);
  fs::permissions(runner_.PathOf("Brindleport.ini"), readable);

  ProgramRunOptions options;
  options.as_nobody = true;
  options.stdin_bytes = kMessage;
  // The other account cannot create an entry, so the connection failure is reported with 69.
  const ProgramResult submitted = runner_.Run(options);
  EXPECT_EQ(submitted.exit_status, 69);
  EXPECT_EQ(submitted.out.rfind("EIdSocketError: ", 0), 0u) << submitted.out;

  runner_.WriteSettings(Settings(server.Port()));
  // The rewritten settings file is set readable again.
  fs::permissions(runner_.PathOf("Brindleport.ini"), readable);
  options.arguments = {"--flush"};
  options.stdin_mode = StdinMode::kClosed;
  const ProgramResult flush = runner_.Run(options);
  // The flush stops with EFCreateError before delivering, so the server receives nothing and the
  // pre-written entry stays.
  EXPECT_NE(flush.exit_status, 0);
  EXPECT_EQ(flush.out.rfind("EFCreateError: ", 0), 0u) << flush.out;
  EXPECT_EQ(server.MessageCount(), 0);
  EXPECT_EQ(Entries(queue_), std::vector<std::string>{id});
}
#endif

TEST_F(QueueE2eTest, WithoutQueueDirNothingIsQueuedAndTheQueueCommandsRefuse) {
  // An empty queue_dir leaves the key out of the settings.
  runner_.WriteSettings(Settings(UnusedLoopbackPort(), ""));
  const ProgramResult result = Submit(runner_);
  EXPECT_EQ(result.exit_status, 69);
  EXPECT_EQ(result.out.rfind(Ansi("EIdSocketError: "), 0), 0u) << result.out;
  for (const char* mode : {"--flush", "--queue"}) {
    SCOPED_TRACE(mode);
    const ProgramResult refused = RunMode(runner_, mode);
    // Both queue commands refuse with status 78 and the same message.
    EXPECT_EQ(refused.exit_status, 78);
    EXPECT_EQ(refused.out, Ansi("EIdQueueNotConfigured: queue_dir が設定されていません。\r\n"));
  }
}

TEST_F(QueueE2eTest, APermanentFailureOnFlushMovesTheEntryToFailed) {
  runner_.WriteSettings(Settings(UnusedLoopbackPort()));
  ASSERT_EQ(Submit(runner_).exit_status, 0);
  const std::string id = Entries(queue_).at(0);
  MakeDue(queue_);
  ScriptedSmtpServer server;
  // The server rejects the first RCPT with 550, a permanent failure.
  ScriptFailure("rcpt", "550 no such user\r\n", &server);
  server.Start();
  runner_.WriteSettings(Settings(server.Port()));
  const ProgramResult flush = RunMode(runner_, "--flush");
  EXPECT_EQ(flush.exit_status, 65);
  EXPECT_EQ(flush.out, id + " to r@example.com, hidden@example.com: failed: EIdSMTPReplyError: "
                            "no such user\n");
  EXPECT_TRUE(Entries(queue_).empty());
  const std::string failed = ReadAll(queue_ / "failed" / id);
  // The reply's CR LF is stored as the escapes \r\n, keeping the field on one line.
  EXPECT_EQ(Field(failed, "Last-Failure"), "EIdSMTPReplyError: no such user\\r\\n");
  // The data in failed/ is still the wire form, unchanged.
  EXPECT_EQ(failed.substr(failed.find("\n\n") + 2), kWire);
  // The reply's own CR LF remains in the log line, before its line end.
  EXPECT_EQ(runner_.ReadFile("Brindleport.log"),
            Ansi("failed " + id + ": EIdSMTPReplyError: no such user\r\n\r\n"));
}

TEST_F(QueueE2eTest, AnEntryOlderThanItsLifetimeFailsWithoutATry) {
  const uint16_t port = UnusedLoopbackPort();
  // queue_lifetime is counted in days, as the "expired after 2 days" report shows.
  runner_.WriteSettings(Settings(port, "queue", "queue_lifetime=2\n"));
  const std::string id = EntryId(1);
  // Three days in seconds (3 × 86400) before now, past the two-day lifetime.
  const int64_t three_days_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 3 * 86400;
  WriteAll(queue_ / id, EntryText("r@example.com", "Hi\r\n", three_days_ago));
  const ProgramResult flush = RunMode(runner_, "--flush");
  EXPECT_EQ(flush.exit_status, 69);
  // The report repeats the entry's stored Last-Failure, and the status matches its Last-Status,
  // since no new try is made.
  EXPECT_EQ(flush.out,
            id + " to r@example.com: expired after 2 days: EIdSocketError: down\n");
  EXPECT_TRUE(fs::exists(queue_ / "failed" / id));
  EXPECT_TRUE(Entries(queue_).empty());
}

TEST_F(QueueE2eTest, ADamagedEntryIsSetAsideUnsent) {
  // Accepted() at the end proves that no damaged entry led to a connection.
  ScriptedSmtpServer server;  // accepts a connection but scripts nothing
  runner_.WriteSettings(Settings(server.Port()));
  const std::string whole = EntryText("r@example.com", "Hi\r\n");
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"longer than it says", whole + "x"},
      {"a command in an address", EntryText("r@example.com\\r\\nRSET", "Hi\r\n")},
      {"a DSN value the command line refuses",
       std::regex_replace(whole, std::regex("\nSize: "), "\nDsn-Ret: FULL SMTPUTF8\nSize: ")},
      {"no header of ours", "From: a@example.com\n\nHi\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = EntryId(++n);
    WriteAll(queue_ / id, c.content);
    const ProgramResult flush = RunMode(runner_, "--flush");
    // Each damaged entry gives status 70 and the same message.
    EXPECT_EQ(flush.exit_status, 70);
    EXPECT_EQ(flush.out, Ansi(id + ": failed: EIdQueueEntryDamaged: キューのエントリが壊れています。\n"));
    // The entry is set aside byte for byte, with nothing repaired.
    EXPECT_EQ(ReadAll(queue_ / "failed" / id), c.content);
    EXPECT_TRUE(Entries(queue_).empty());
  }
  EXPECT_EQ(server.Accepted(), 0);
}

// Two flushes at once, while new submissions are queued beside them: every
// message arrives exactly once.
TEST_F(QueueE2eTest, ConcurrentFlushesDeliverEachEntryOnce) {
  constexpr int kEntries = 50;
  constexpr int kNew = 10;
  RealSmtpServer server;
  // An absolute queue path, so that a runner in another directory can share the queue.
  runner_.WriteSettings(Settings(server.Port(), queue_.string()));
  for (int n = 0; n < kEntries; ++n) {
    WriteAll(queue_ / EntryId(n),
             EntryText("r" + std::to_string(n) + "@example.com", "entry " + std::to_string(n) + "\r\n"));
  }
  // Another installation whose server is down queues into the same place.
  ProgramRunner submitter;
  submitter.WriteSettings(Settings(UnusedLoopbackPort(), queue_.string()));

  // Three parties wait at the gate and start together, so both flushes overlap the submissions.
  StartGate start(3);
  ProgramResult flushes[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value, so each thread writes its own result slot.
    threads.emplace_back([&, i] {
      start.ArriveAndWait();
      flushes[i] = RunMode(runner_, "--flush");
    });
  }
  threads.emplace_back([&] {
    start.ArriveAndWait();
    for (int n = 0; n < kNew; ++n) {
      const std::string message = "From: s@example.com\nTo: new" + std::to_string(n) +
                                  "@example.com\n\nnew " + std::to_string(n) + "\n";
      EXPECT_EQ(Submit(submitter, message).exit_status, 0);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(flushes[0].exit_status, 0);
  EXPECT_EQ(flushes[1].exit_status, 0);
  // The new submissions were queued with a wait ahead, so MakeDue and a third flush send whatever
  // the concurrent flushes left.
  MakeDue(queue_);
  EXPECT_EQ(RunMode(runner_, "--flush").exit_status, 0);

  EXPECT_TRUE(Entries(queue_).empty());
  // The total is exact, and the map counts each body, so a message sent twice or lost shows up.
  ASSERT_EQ(server.MessageCount(), kEntries + kNew);
  std::map<std::string, int> arrived;
  for (int i = 1; i <= server.MessageCount(); ++i) ++arrived[server.Message(i)];
  for (int n = 0; n < kEntries; ++n) {
    // The server records data with the empty line it ends with, hence the trailing "\r\n\r\n".
    EXPECT_EQ(arrived["entry " + std::to_string(n) + "\r\n\r\n"], 1) << n;
  }
  for (int n = 0; n < kNew; ++n) {
    const std::string data = "From: s@example.com\r\nTo: new" + std::to_string(n) +
                             "@example.com\r\n\r\nnew " + std::to_string(n) + "\r\n\r\n";
    EXPECT_EQ(arrived[data], 1) << n;
  }
}

// A flush killed while the server holds the end of the message: the entry
// stays whole, and the next flush takes it over and delivers it.
TEST_F(QueueE2eTest, AFlushKilledMidwayLosesNothing) {
  runner_.WriteSettings(Settings(UnusedLoopbackPort()));
  ASSERT_EQ(Submit(runner_).exit_status, 0);
  ASSERT_EQ(Submit(runner_).exit_status, 0);
  const std::vector<std::string> entries = Entries(queue_);
  ASSERT_EQ(entries.size(), 2u);
  MakeDue(queue_);
  // A copy of the first entry, to show that the killed flush left it byte for byte.
  const std::string first = ReadAll(queue_ / entries[0]);
  {
    ScriptedSmtpServer stalling;
    stalling.Send("220 hi\r\n").Expect("EHLO SmtpClient").Send("250 hi\r\n");
    stalling.Expect("MAIL FROM: <s@example.com>").Send("250 ok\r\n");
    stalling.Expect("RCPT TO: <r@example.com>").Send("250 ok\r\n");
    stalling.Expect("RCPT TO: <hidden@example.com>").Send("250 ok\r\n");
    // The final reply is held for 2.5 s, longer than the 1.5 s limit, so the flush is killed while
    // the server has the whole message.
    stalling.Expect("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n").Pause(2500);
    stalling.Start();
    runner_.WriteSettings(Settings(stalling.Port()));
    const ProgramResult killed = RunMode(runner_, "--flush", std::chrono::milliseconds(1500));
    EXPECT_TRUE(killed.timed_out);
  }
  // Both entries remain, and since the first is unchanged, its Next-Try still makes it due now.
  EXPECT_EQ(Entries(queue_), entries);
  EXPECT_EQ(ReadAll(queue_ / entries[0]), first);

  RealSmtpServer server;
  runner_.WriteSettings(Settings(server.Port()));
  // The new flush takes over both entries, even though the killed flush had begun sending the
  // first.
  const ProgramResult flush = RunMode(runner_, "--flush");
  EXPECT_EQ(flush.exit_status, 0) << flush.out;
  EXPECT_EQ(server.MessageCount(), 2);
  EXPECT_TRUE(Entries(queue_).empty());
  // No dot-prefixed file remains after the flush.
  EXPECT_TRUE(Leftovers(queue_).empty());
}

}  // namespace
}  // namespace brindleport
