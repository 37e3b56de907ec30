// Runs of the built executable, as a caller starts it.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#endif
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/os.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_socket.h"
#include "tests/support/test_system.h"

namespace brindleport {
namespace {

namespace fs = std::filesystem;

const char kNotice[] = "Brindleport.iniファイルを実行ファイルと同じパスに作成してください。\r\n";
const char kEarlierReport[] = "EIdSMTPReplyError: earlier failure\r\n";

// Says yes to every command of one SMTP session on a loopback port, so a
// run succeeds whichever transaction the executable carries. Every wait is
// short and ends when the server is destroyed.
class AcceptingSmtpServer {
 public:
  AcceptingSmtpServer() {
    listener_ = test::ListenOnLoopback(false, 1, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AcceptingSmtpServer() {
    stop_ = true;
    thread_.join();
    test::CloseSocket(listener_);
  }
  int port() const { return port_; }

 private:
  bool WaitFor(test::Socket fd) {
    while (!stop_) {
      if (test::WaitReadable(fd, 50)) return true;
    }
    return false;
  }

  void Say(test::Socket fd, const std::string& reply) {
    test::SendAll(fd, reply.data(), reply.size());
  }

  void Serve() {
    if (!WaitFor(listener_)) return;
    const test::Socket fd = test::Accept(listener_);
    Say(fd, "220 ready\r\n");
    std::string received;
    bool in_data = false;
    char buffer[65536];
    while (WaitFor(fd)) {
      const ptrdiff_t n = test::Receive(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = received.find("\r\n")) != std::string::npos) {
        const std::string line = received.substr(0, end);
        received.erase(0, end + 2);
        if (in_data) {
          if (line == ".") in_data = false, Say(fd, "250 queued\r\n");
        } else if (line == "DATA") {
          in_data = true;
          Say(fd, "354 go ahead\r\n");
        } else if (line == "QUIT") {
          Say(fd, "221 bye\r\n");
        } else {
          Say(fd, "250 ok\r\n");
        }
      }
    }
    test::CloseSocket(fd);
  }

  test::Socket listener_ = test::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramRunOptions Options() {
    ProgramRunOptions options;
    // Fixed locale: English system messages, ASCII counted as UTF-8.
    options.environment = {"LC_ALL=C"};
    options.time_limit = std::chrono::seconds(30);
    return options;
  }
  std::string Directory() const { return fs::canonical(runner_.directory()).string(); }
  // The settings file as the program names it: beside its executable, in
  // the form the system gives that path.
  static std::string SettingsPath(const ProgramRunner& runner) {
#ifdef _WIN32
    return runner.PathOf("Brindleport.ini");
#else
    return fs::canonical(runner.directory()).string() + "/Brindleport.ini";
#endif
  }

  ProgramRunner runner_;
};

TEST_F(ProgramTest, MissingSettingsOnlyWritesTheNotice) {
  runner_.WriteFile("Brindleport.log", kEarlierReport);
  ProgramRunOptions options = Options();
  options.stdin_mode = StdinMode::kFile;
  options.stdin_bytes = "From: s@x\r\nTo: r@x\r\n\r\nbody\r\n";
  options.arguments = {"-t", "-i", "-f", "s@x"};
  const ProgramResult result = runner_.Run(options);
  EXPECT_EQ(result.exit_status, 78);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.log, Ansi(kNotice));
  EXPECT_EQ(result.stdin_consumed, 0u);
}

TEST_F(ProgramTest, SettingsNameThatIsNoFileCountsAsMissing) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } rows[] = {
      {"directory", [](const std::string& path) { fs::create_directory(path); }},
      {"dangling link", [](const std::string& path) { fs::create_symlink(path + ".gone", path); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
#ifdef _WIN32
    // Symbolic links need a privilege on Windows.
    if (std::string(row.name) == "dangling link") continue;
#endif
    ProgramRunner runner;
    row.make(runner.PathOf("Brindleport.ini"));
    const ProgramResult result = runner.Run(Options());
    EXPECT_EQ(result.exit_status, 78);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, Ansi(kNotice));
  }
}

TEST_F(ProgramTest, UnusableSettingsFileIsNamedInTheReport) {
  const std::string big(kMaxSettingsFileSize + 1, '#');
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* problem;
  } rows[] = {
#ifndef _WIN32
      // Windows has no FIFO in a folder, and a link to a device needs a
      // privilege there (the layer's own test reads a device).
      {"FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
       "通常のファイルではありません"},
      {"link to a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "通常のファイルではありません"},
#endif
      {"over 1 MiB", [&big](const std::string& path) { std::ofstream(path) << big; },
       "1 MiB を超えています"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramRunner runner;
    row.make(runner.PathOf("Brindleport.ini"));
    ProgramRunOptions options = Options();
    options.stdin_bytes = "To: r@x\n\nHi\n";
    const ProgramResult result = runner.Run(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 78);
    EXPECT_EQ(result.out, Ansi("EIdSettingsFileError: 設定ファイル \"" + SettingsPath(runner) +
                               "\" を読み込めません。" + row.problem + "\r\n"));
    EXPECT_EQ(result.log, result.out);
  }
}

#ifdef _WIN32
TEST_F(ProgramTest, SettingsFileHeldByAnotherProgramIsNamedNotTheMissingHost) {
  // An editor holding it without sharing: the file is there but cannot be
  // read, which must not read as an empty settings file.
  runner_.WriteSettings("[sendmail]\r\nsmtp_server=127.0.0.1\r\n");
  const HANDLE held = CreateFileW(fs::path(runner_.PathOf("Brindleport.ini")).c_str(),
                                  GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ProgramRunOptions options = Options();
  options.stdin_bytes = "To: r@x\n\nHi\n";
  const ProgramResult result = runner_.Run(options);
  CloseHandle(held);
  EXPECT_EQ(result.exit_status, 78);
  // The reason is the system's text, in the system's language.
  const std::string start =
      Ansi("EIdSettingsFileError: 設定ファイル \"" + SettingsPath(runner_) + "\" を読み込めません。");
  EXPECT_EQ(result.out.rfind(start, 0), 0u) << result.out;
  EXPECT_GT(result.out.size(), start.size() + 2) << result.out;
  EXPECT_EQ(result.log, result.out);
}
#else
// Running the program as another account is what the runner does on Linux;
// Windows' form of an unreadable settings file is the test above.

TEST_F(ProgramTest, UnreadableSettingsFileIsNamedNotTheMissingHost) {
  // Run as nobody in a directory it cannot write: the report reaches the
  // existing log by the in-place rewrite.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  fs::permissions(runner_.directory(), fs::perms::owner_all | fs::perms::others_read |
                                           fs::perms::others_exec);
  fs::permissions(runner_.executable(), fs::perms::owner_all | fs::perms::others_read |
                                            fs::perms::others_exec);
  runner_.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\n");
  fs::permissions(runner_.PathOf("Brindleport.ini"), fs::perms::none);
  runner_.WriteFile("Brindleport.log", kEarlierReport);
  fs::permissions(runner_.PathOf("Brindleport.log"), fs::perms::all);
  ProgramRunOptions options = Options();
  options.as_nobody = true;
  options.stdin_bytes = "To: r@x\n\nHi\n";
  const ProgramResult result = runner_.Run(options);
  EXPECT_EQ(result.exit_status, 78);
  EXPECT_EQ(result.out, "EIdSettingsFileError: 設定ファイル \"" + Directory() +
                            "/Brindleport.ini\" を読み込めません。Permission denied\r\n");
  EXPECT_EQ(result.log, result.out);
}
#endif

TEST_F(ProgramTest, UnwritableLogEndsWithTheLastResortNotice) {
  // Tests run as root, who may write anywhere: a directory in the log's
  // place makes creating it fail.
  fs::create_directory(runner_.PathOf("Brindleport.log"));
  const ProgramResult result = runner_.Run(Options());
#ifdef _WIN32
  // The reason is the system's text, in the system's language.
  const std::string message_start =
      "ファイル \"" + runner_.PathOf("Brindleport.log") + "\" を作成できません。";
  const std::string module = "brindleport.exe";
#else
  const std::string message_start =
      "ファイル \"" + Directory() + "/Brindleport.log\" を作成できません。Is a directory";
  const std::string module = "brindleport";
#endif
  EXPECT_EQ(result.exit_status, 1);
  ASSERT_EQ(result.out.rfind(Ansi("EFCreateError: " + message_start), 0), 0u) << result.out;
  const std::string notice =
      Oem("EFCreateError がモジュール " + module + " の RewriteLog で発生しました。\r\n");
#ifdef _WIN32
  EXPECT_EQ(result.err.rfind(notice, 0), 0u) << result.err;
#else
  EXPECT_EQ(result.out, "EFCreateError: " + message_start + "\r\n");
  EXPECT_EQ(result.err, notice + message_start + ".\r\n\r\n");
#endif
}

TEST_F(ProgramTest, ClosedStandardInputIsReported) {
  if (test::RunningOnWine()) {
    GTEST_SKIP() << "Wine: a child started without a standard input handle does not see it "
                    "missing; its read waits until the test's time limit";
  }
  runner_.WriteSettings("");
  ProgramRunOptions options = Options();
  options.stdin_mode = StdinMode::kClosed;
  const ProgramResult result = runner_.Run(options);
  EXPECT_EQ(result.exit_status, 74);
  EXPECT_EQ(result.out, Ansi("EInOutError: I/O エラー 6\r\n"));
  EXPECT_EQ(result.log, result.out);
  EXPECT_EQ(result.err, "");
}

TEST_F(ProgramTest, ClosedStandardOutputStillWritesTheLog) {
  if (test::RunningOnWine()) {
    GTEST_SKIP() << "Wine: a child started without standard handles does not see them "
                    "missing; its read waits until the test's time limit";
  }
  runner_.WriteSettings("");
  runner_.WriteFile("Brindleport.log", kEarlierReport);
  ProgramRunOptions options = Options();
  options.stdin_mode = StdinMode::kClosed;
  options.close_stdout = true;
  const ProgramResult result = runner_.Run(options);
#ifdef _WIN32
  const std::string module = "brindleport.exe";
#else
  const std::string module = "brindleport";
#endif
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Oem("EInOutError がモジュール " + module +
                            " の ReportFailure で発生しました。\r\nI/O エラー 105.\r\n\r\n"));
  EXPECT_EQ(result.log, Ansi("EInOutError: I/O エラー 6\r\n"));
}

TEST_F(ProgramTest, ManyRunsFailingAtOnceLeaveOneWholeReportInTheLog) {
  // Every run is refused at its own recipient, so each report has its own
  // length; a reader watches the log while they write.
  runner_.WriteSettings("");
  constexpr int kRuns = 24;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> reports(kRuns);
    std::set<std::string> seen;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        if (std::optional<std::string> log = runner_.ReadFile("Brindleport.log")) seen.insert(*log);
      }
    });
    std::vector<std::thread> runs;
    for (int run = 0; run < kRuns; ++run) {
      runs.emplace_back([&, run] {
        ProgramRunOptions options = Options();
        options.stdin_bytes = "To: " + std::string(static_cast<size_t>(1 + run * 2), 'a') + "@x>\n\nHi\n";
        const ProgramResult result = runner_.Run(options);
        reports[static_cast<size_t>(run)] = result.exit_status == 65 ? result.out : "failed: " + result.out;
      });
    }
    for (std::thread& run : runs) run.join();
    done = true;
    reader.join();
    const std::set<std::string> whole(reports.begin(), reports.end());
    ASSERT_EQ(whole.size(), static_cast<size_t>(kRuns));
    for (const std::string& report : whole) ASSERT_EQ(report.find("failed"), std::string::npos) << report;
    // Wine refuses to replace a file another process holds open, even with
    // delete sharing, and does not keep readers out of a locked range: its
    // reader can see the in-place rewrite half done, which Windows' cannot.
    if (!test::RunningOnWine()) {
      for (const std::string& log : seen) EXPECT_EQ(whole.count(log), 1u) << log;
    }
    EXPECT_EQ(whole.count(runner_.ReadFile("Brindleport.log").value_or("")), 1u);
  }
}

TEST_F(ProgramTest, SuccessPrintsNothingAndKeepsTheLog) {
  AcceptingSmtpServer server;
  runner_.WriteSettings("[sendmail]\r\nsmtp_server=127.0.0.1\r\nsmtp_port=" +
                        std::to_string(server.port()) + "\r\n");
  runner_.WriteFile("Brindleport.log", kEarlierReport);
  ProgramRunOptions options = Options();
  options.stdin_bytes = "From: s@x\r\nTo: r@x\r\nBcc: b@x\r\n\r\n.body\r\n";
  options.arguments = {"-t", "-i"};
  const ProgramResult result = runner_.Run(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.log, kEarlierReport);
}

}  // namespace
}  // namespace brindleport
