/*
 * Drives Run end to end against FakeOs and FakeTransaction, checking the exit status, the bytes on
 * standard output and standard error, the log's content and the order of the events the fake
 * records. Each test starts with a settings file naming a server and port, and a log that already
 * holds an earlier report, so a test can tell whether the log was rewritten. A failure is printed
 * as one line on standard output, and that line replaces the log. When reporting itself fails, a
 * last resort notice goes to standard error and the status is kExitReportFailed.
 * FixedDirectoriesTest repeats key cases with settings, log and state directories named by the
 * build.
 */
#include "driver/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "driver/command_line.h"
#include "platform/path.h"
#include "tests/driver/fake_os.h"

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

// Derived from EIdException, so Run reports it as a member of the family, as its class name and
// message; the std::runtime_error case shows the other path.
BRINDLEPORT_DECLARE_EXCEPTION(ETestFailure, EIdException);

// Records each call in the fake's event list, along with what it was given, and then runs fail if
// a test set one. A test can therefore make a submission or a check throw only after its inputs
// are captured.
class FakeTransaction : public MailTransaction {
 public:
  explicit FakeTransaction(FakeOs& os) : os_(os) {}

  void Submit(const SubmissionSettings& given_settings, const Envelope& given_envelope,
              const MessageStore& message) override {
    os_.events.push_back("submit");
    submitted = true;
    settings = given_settings;
    envelope = given_envelope;
    lines = message.Lines();
    if (fail) fail();
  }
  void Check(const SubmissionSettings& given_settings, const LineSink& say) override {
    os_.events.push_back("check");
    settings = given_settings;
    // Lines passed to say reach standard output ending in a plain LF, as the check test expects.
    say("greeting: 220 fake");
    if (fail) fail();
  }
  // Every exception maps to one status, 65 by default, so tests can tell the transaction's
  // classification apart from Run's own exit codes.
  int ExitStatusFor(const Exception&) const override { return status_for_failure; }

  std::function<void()> fail;
  int status_for_failure = 65;
  bool submitted = false;
  SubmissionSettings settings;
  Envelope envelope;
  Lines lines;

 private:
  FakeOs& os_;
};

class RunTest : public ::testing::Test {
 protected:
  // The log starts non-empty so a test can see whether Run replaced it or left it untouched.
  RunTest() {
    os_.files[kSettings] = "[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=2525\n";
    os_.files[kLog] = "earlier report\r\n";
  }

  void FailWith(const std::string& message) {
    // The message is captured by value because the lambda is called long after this call returns.
    transaction_.fail = [message] { throw ETestFailure(message); };
  }

  int Run(RunOptions options = {}) { return brindleport::Run(os_, transaction_, options); }

  const std::string kSettings = FakeOs::PathOf("Brindleport.ini");
  const std::string kLog = FakeOs::PathOf("Brindleport.log");
  FakeOs os_;
  FakeTransaction transaction_{os_};
};

// Without settings, Run writes only a notice to the log. It touches neither console stream and
// reads no input at all.
TEST_F(RunTest, MissingSettingsWritesTheNoticeOnly) {
  os_.files.erase(kSettings);
  os_.stdin_bytes = "From: a\r\n";
  EXPECT_EQ(Run(), kExitConfig);
  EXPECT_EQ(os_.files[kLog],
            "Brindleport.iniファイルを実行ファイルと同じパスに作成してください。\r\n");
  EXPECT_EQ(os_.stdout_bytes, "");
  EXPECT_EQ(os_.stderr_bytes, "");
  EXPECT_EQ(os_.stdin_consumed, 0u);
  EXPECT_FALSE(transaction_.submitted);
}

TEST_F(RunTest, DirectoryNamedLikeTheSettingsFileCountsAsMissing) {
  os_.directories.insert(kSettings);
  EXPECT_EQ(Run(), kExitConfig);
  EXPECT_FALSE(transaction_.submitted);
}

TEST_F(RunTest, SuccessSubmitsAndLeavesTheLogAlone) {
  // Input has a display-name sender, a folded Bcc header, a body line starting with a dot, a 0xFF
  // byte, and a Bcc line in the body with no final line break. Expected: the sender is the address
  // inside the angle brackets, and the Bcc addresses join the recipients but the Bcc header leaves
  // the message. The body keeps its dot, its byte and its unterminated last line, and the Bcc
  // after the blank line stays as body text.
  os_.stdin_bytes = "From: S <s@x>\r\nTo: r1@x\r\nBcc: b@x,\r\n c@x\r\n\r\n.body \xff\r\nBcc: z@x";
  EXPECT_EQ(Run(), kExitSuccess);
  EXPECT_EQ(os_.stdout_bytes, "");
  EXPECT_EQ(os_.stderr_bytes, "");
  EXPECT_EQ(os_.files[kLog], "earlier report\r\n");
  EXPECT_EQ(transaction_.envelope.sender, "s@x");
  EXPECT_EQ(transaction_.envelope.recipients, (Lines{"r1@x", "b@x", "c@x"}));
  EXPECT_EQ(transaction_.lines, (Lines{"From: S <s@x>", "To: r1@x", "", ".body \xff", "Bcc: z@x"}));
  EXPECT_EQ(transaction_.settings.smtp_server, "127.0.0.1");
  EXPECT_EQ(transaction_.settings.smtp_port, 2525);
}

TEST_F(RunTest, SettingsAreReadAfterTheEndOfInput) {
  os_.stdin_bytes = "To: r\r\n";
  Run();
  const auto at = [this](const std::string& event) {
    return std::find(os_.events.begin(), os_.events.end(), event) - os_.events.begin();
  };
  // Settings are read only once input has ended, and the last setting is read before the
  // submission.
  EXPECT_LT(at("stdin end"), at("profile smtp_server"));
  EXPECT_LT(at("profile use_ssltls"), at("submit"));
}

// Each line is the class name, a colon, a space and the message, followed by CR LF. Line breaks
// inside the message are kept as they are, unlike in a queue header.
TEST_F(RunTest, ReportLineGoesToConsoleAndLog) {
  const struct {
    const char* name;
    std::string message;
    std::string line;
  } rows[] = {
      {"plain", "550 5.1.1 unknown user", "ETestFailure: 550 5.1.1 unknown user\r\n"},
      {"line breaks kept", "first\r\nsecond", "ETestFailure: first\r\nsecond\r\n"},
      {"empty message", "", "ETestFailure: \r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Standard output is cleared for each row. The log needs no clearing, because each failure
    // replaces it.
    os_.stdout_bytes.clear();
    FailWith(row.message);
    EXPECT_EQ(Run(), 65);  // the transaction's own classification
    EXPECT_EQ(os_.stdout_bytes, row.line);
    EXPECT_EQ(os_.files[kLog], row.line);
    EXPECT_EQ(os_.stderr_bytes, "");
  }
}

TEST_F(RunTest, UnreadableInputIsReportedWithoutSubmitting) {
  os_.stdin_bytes = "To: r\r\n";
  // A read error on standard input gives kExitIoError and stops Run before any setting is read.
  os_.stdin_error = 5;
  EXPECT_EQ(Run(), kExitIoError);
  EXPECT_EQ(os_.stdout_bytes, "EInOutError: ファイルへのアクセスが拒否されました\r\n");
  EXPECT_EQ(os_.files[kLog], os_.stdout_bytes);
  EXPECT_FALSE(transaction_.submitted);
  EXPECT_EQ(std::count(os_.events.begin(), os_.events.end(), "profile smtp_server"), 0);
}

TEST_F(RunTest, RefusedEnvelopeAddressEndsTheRunBeforeTheSettings) {
  // The To address holds a closing angle bracket and trailing text, so Run refuses it with a data
  // error before reading settings.
  os_.stdin_bytes = "From: s@x\r\nTo: r@x> NOTIFY=NEVER\r\n\r\nHi\r\n";
  EXPECT_EQ(Run(), kExitDataError);
  EXPECT_EQ(os_.stdout_bytes,
            "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です (\"<\" または \">\" を含んでいます): "
            "r@x> NOTIFY=NEVER\r\n");
  EXPECT_EQ(os_.files[kLog], os_.stdout_bytes);
  EXPECT_FALSE(transaction_.submitted);
  EXPECT_EQ(std::count(os_.events.begin(), os_.events.end(), "profile smtp_server"), 0);
}

TEST_F(RunTest, UnusableSettingsFileIsAConfigurationFailure) {
  os_.stdin_bytes = "To: r@x\r\n";
  // A profile failure becomes an EIdSettingsFileError line that carries the fake's message, with
  // the config status.
  os_.profile_failure = "設定ファイル \"/opt/bp/Brindleport.ini\" を読み込めません。通常のファイルではありません";
  EXPECT_EQ(Run(), kExitConfig);
  EXPECT_EQ(os_.stdout_bytes, "EIdSettingsFileError: " + *os_.profile_failure + "\r\n");
  EXPECT_EQ(os_.files[kLog], os_.stdout_bytes);
  EXPECT_FALSE(transaction_.submitted);
}

TEST_F(RunTest, TemporaryFileFailureIsNotAnInputFailure) {
  // With a spill threshold of 10 bytes, 100 bytes of input must go to a temporary file. When that
  // fails, the result is a software failure, not an input I/O error.
  os_.stdin_bytes = std::string(100, 'x');
  os_.temporary_files_fail = true;
  RunOptions options;
  options.spill_threshold = 10;
  EXPECT_EQ(Run(options), kExitSoftware);
  EXPECT_EQ(os_.stdout_bytes, "EFCreateError: ファイル \"/tmp\" を作成できません。No space left on device\r\n");
}

TEST_F(RunTest, FailingReportEndsWithTheLastResortNotice) {
  // Each row breaks the log, the console or both. The status is always kExitReportFailed, and the
  // notices appear on standard error with the console step before the log step. The log rewrite is
  // attempted once in every row, even after the console has already failed.
  const struct {
    const char* name;
    std::function<void(FakeOs&)> setup;
    std::string stdout_bytes;
    std::string notice;
    bool log_touched;
  } rows[] = {
      {"log cannot be created",
       [](FakeOs& os) { os.uncreatable.insert(FakeOs::PathOf("Brindleport.log")); },
       "ETestFailure: boom\r\n",
       "EFCreateError がモジュール brindleport の RewriteLog で発生しました。\r\n"
       "ファイル \"/opt/bp/Brindleport.log\" を作成できません。Permission denied.\r\n\r\n",
       true},
      {"log cannot be written",
       [](FakeOs& os) { os.unwritable.insert(FakeOs::PathOf("Brindleport.log")); },
       "ETestFailure: boom\r\n",
       "EWriteError がモジュール brindleport の RewriteLog で発生しました。\r\n"
       "ストリームへの書き込みエラー.\r\n\r\n",
       true},
      {"no standard output", [](FakeOs& os) { os.stdout_kind = StreamKind::kNone; }, "",
       "EInOutError がモジュール brindleport の ReportFailure で発生しました。\r\n"
       "I/O エラー 105.\r\n\r\n",
       true},
      {"standard output reader gone", [](FakeOs& os) { os.stdout_error = 232; }, "",
       "EInOutError がモジュール brindleport の ReportFailure で発生しました。\r\n"
       "I/O エラー 232.\r\n\r\n",
       true},
      {"console and log both fail",
       [](FakeOs& os) {
         os.stdout_error = 232;
         os.uncreatable.insert(FakeOs::PathOf("Brindleport.log"));
       },
       "",
       "EInOutError がモジュール brindleport の ReportFailure で発生しました。\r\n"
       "I/O エラー 232.\r\n\r\n"
       "EFCreateError がモジュール brindleport の RewriteLog で発生しました。\r\n"
       "ファイル \"/opt/bp/Brindleport.log\" を作成できません。Permission denied.\r\n\r\n",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh FakeOs because setup adds lasting faults. An empty settings file still
    // counts as present, so Run reaches the transaction.
    FakeOs os;
    os.files[kSettings] = "";
    FakeTransaction transaction(os);
    transaction.fail = [] { throw ETestFailure("boom"); };
    row.setup(os);
    EXPECT_EQ(brindleport::Run(os, transaction), kExitReportFailed);
    EXPECT_EQ(os.stdout_bytes, row.stdout_bytes);
    EXPECT_EQ(os.stderr_bytes, row.notice);
    EXPECT_EQ(std::count(os.events.begin(), os.events.end(), "rewrite " + kLog), row.log_touched ? 1 : 0);
  }
}

TEST_F(RunTest, LostConsoleLineStillReachesTheLog) {
  // Even with the console lost, the log still receives the failure line, yet the run ends with
  // kExitReportFailed.
  os_.stdout_kind = StreamKind::kNone;
  FailWith("550 refused");
  EXPECT_EQ(Run(), kExitReportFailed);
  EXPECT_EQ(os_.files[kLog], "ETestFailure: 550 refused\r\n");
}

TEST_F(RunTest, MissingSettingsWithAnUncreatableLog) {
  os_.files.erase(kSettings);
  // The notice cannot be logged. The create error is printed on standard output in the normal form
  // and on standard error as the last resort notice, whose message gains a full stop, and the old
  // log stays.
  os_.uncreatable.insert(kLog);
  EXPECT_EQ(Run(), kExitReportFailed);
  const std::string message = "ファイル \"/opt/bp/Brindleport.log\" を作成できません。Permission denied";
  EXPECT_EQ(os_.stdout_bytes, "EFCreateError: " + message + "\r\n");
  EXPECT_EQ(os_.stderr_bytes,
            "EFCreateError がモジュール brindleport の RewriteLog で発生しました。\r\n" + message +
                ".\r\n\r\n");
  EXPECT_EQ(os_.files[kLog], "earlier report\r\n");
}

TEST_F(RunTest, UnknownOwnPathIsReportedOnTheConsoleOnly) {
  // Without its directory the program knows no log file; it must not write
  // one into whatever the working directory is.
  os_.executable_path_error = 2;
  // The path error becomes the console line with kExitSoftware, and no rewrite event is recorded.
  EXPECT_EQ(Run(), kExitSoftware);
  EXPECT_EQ(os_.stdout_bytes, "EInOutError: ファイルが見つかりません\r\n");
  EXPECT_EQ(std::count_if(os_.events.begin(), os_.events.end(),
                          [](const std::string& event) { return event.rfind("rewrite", 0) == 0; }),
            0);
}

TEST_F(RunTest, FailureOutsideTheFamilyGetsTheNotice) {
  // An exception outside the family gets no console line, only the generic notice on standard
  // error, naming Exception as the class and Run as the step.
  transaction_.fail = [] { throw std::runtime_error("boom"); };
  EXPECT_EQ(Run(), kExitSoftware);
  EXPECT_EQ(os_.stdout_bytes, "");
  EXPECT_EQ(os_.stderr_bytes,
            "Exception がモジュール brindleport の Run で発生しました。\r\nboom.\r\n\r\n");
}

TEST_F(RunTest, CheckReadsNoInputAndPrintsWhatItFinds) {
  os_.stdin_bytes = "From: a\r\n";
  RunOptions options;
  options.arguments = {"--check"};
  // The check reads no input and uses the same settings. Its greeting reaches standard output
  // through say.
  EXPECT_EQ(Run(options), kExitSuccess);
  EXPECT_EQ(os_.stdout_bytes, "greeting: 220 fake\n");
  EXPECT_EQ(transaction_.settings.smtp_port, 2525);
  EXPECT_EQ(os_.stdin_consumed, 0u);
  EXPECT_FALSE(transaction_.submitted);

  FailWith("refused");
  // A failing check is reported and logged just like a failed submission, with the transaction's
  // status.
  EXPECT_EQ(Run(options), 65);
  EXPECT_EQ(os_.files[kLog], "ETestFailure: refused\r\n");
}

TEST_F(RunTest, UsageErrorIsReportedBeforeAnythingIsRead) {
  os_.stdin_bytes = "From: a\r\n";
  RunOptions options;
  options.arguments = {"-bs"};
  // The option is refused before any input is read, and the report line goes both to the console
  // and to the log.
  EXPECT_EQ(Run(options), kExitUsage);
  EXPECT_EQ(os_.files[kLog], os_.stdout_bytes);
  EXPECT_EQ(os_.stdout_bytes.rfind("EIdCommandLineError: オプション -bs には", 0), 0u);
  EXPECT_EQ(os_.stdin_consumed, 0u);
}

// A build that names the settings, log and state directories: the files
// beside the executable are neither read nor written.
class FixedDirectoriesTest : public RunTest {
 protected:
  // Only the fixed settings file exists here, so any read of the file beside the executable would
  // find nothing.
  FixedDirectoriesTest() {
    options_.settings_directory = "/etc/bp/";
    options_.log_directory = "/var/log/bp/";
    options_.state_directory = "/var/lib/bp/";
    os_.files[kFixedSettings] = "[sendmail]\nsmtp_server=fixed.example\n";
  }

  const std::string kFixedSettings = "/etc/bp/Brindleport.ini";
  const std::string kFixedLog = "/var/log/bp/Brindleport.log";
  RunOptions options_;
};

TEST_F(FixedDirectoriesTest, SettingsComeFromTheFixedDirectory) {
  EXPECT_EQ(Run(options_), kExitSuccess);
  EXPECT_EQ(transaction_.settings.smtp_server, "fixed.example");
}

// The settings directory is not writable by the web server's user; the
// token cache must not be put there, in a submission or in a check.
TEST_F(FixedDirectoriesTest, TokenCacheGoesIntoTheStateDirectory) {
  os_.files[kFixedSettings] = "[sendmail]\nauth=1\nauth_mechanism=xoauth2\n";
  EXPECT_EQ(Run(options_), kExitSuccess);
  EXPECT_EQ(transaction_.settings.oauth.cache_path, "/var/lib/bp/Brindleport.token");

  // Cleared so that the check has to set the cache path again on its own.
  transaction_.settings = {};
  options_.arguments = {"--check"};
  EXPECT_EQ(Run(options_), kExitSuccess);
  EXPECT_EQ(transaction_.settings.oauth.cache_path, "/var/lib/bp/Brindleport.token");
}

TEST_F(FixedDirectoriesTest, FailureIsLoggedInTheFixedDirectory) {
  FailWith("refused");
  EXPECT_EQ(Run(options_), 65);
  EXPECT_EQ(os_.files[kFixedLog], "ETestFailure: refused\r\n");
  // The log beside the executable keeps its earlier report.
  EXPECT_EQ(os_.files[kLog], "earlier report\r\n");
}

TEST_F(FixedDirectoriesTest, MissingSettingsNoticeNamesTheFile) {
  os_.files.erase(kFixedSettings);
  EXPECT_EQ(Run(options_), kExitConfig);
  // Here the notice names the full settings path, unlike the notice of the default build.
  EXPECT_EQ(os_.files[kFixedLog], "/etc/bp/Brindleport.iniファイルを作成してください。\r\n");
  EXPECT_FALSE(transaction_.submitted);
}

TEST_F(FixedDirectoriesTest, UnknownOwnPathIsStillLogged) {
  // The log's location does not depend on the executable's path, so the failure can still be
  // logged.
  os_.executable_path_error = 2;
  EXPECT_EQ(Run(options_), kExitSoftware);
  EXPECT_EQ(os_.files[kFixedLog], "EInOutError: ファイルが見つかりません\r\n");
}

TEST(LastResortNoticeTest, EndsTheMessageWithOneFullStop) {
  const struct {
    const char* message;
    const char* second_line;
  } rows[] = {{"", ""}, {"x", "x."}, {"x.", "x."}, {"a\r\nb", "a\r\nb."}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(LastResortNotice(EWriteError(row.message), "bp", "RewriteLog"),
              std::string("EWriteError がモジュール bp の RewriteLog で発生しました。\r\n") +
                  row.second_line + "\r\n\r\n");
  }
}

TEST(DirectoryOfTest, KeepsTheTrailingSeparator) {
  // The trailing separator is kept so a file name can be appended directly. A bare name gives an
  // empty directory.
  EXPECT_EQ(DirectoryOf("/opt/bp/brindleport"), "/opt/bp/");
  EXPECT_EQ(DirectoryOf("/brindleport"), "/");
  EXPECT_EQ(DirectoryOf("brindleport"), "");
}

}  // namespace
}  // namespace brindleport
