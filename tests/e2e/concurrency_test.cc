// Many runs at once, as a busy web server starts them: every submission
// arrives exactly once, byte for byte.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"

namespace brindleport {
namespace {

using testing::RealSmtpServer;

constexpr int kRuns = 100;

// Run `n`'s message: its own recipient and subject, and a body whose size
// and leading dots differ from run to run.
std::string MessageOf(int n) {
  std::string message = "From: shop@example.com\r\nTo: r" + std::to_string(n) +
                        "@example.com\r\nSubject: run " + std::to_string(n) + "\r\n\r\n";
  for (int line = 0; line < n % 17 + 1; ++line) {
    message += (line % 3 == 0 ? "." : "") + std::string(n * 7 + line, 'a' + n % 26) + "\r\n";
  }
  return message;
}

TEST(ConcurrencyTest, SimultaneousSubmissionsEachArriveOnceByteForByte) {
  RealSmtpServer server;
  // One installation shared by every run, as on a web server.
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\n");
  std::vector<ProgramResult> results(kRuns);
  std::latch start(kRuns);
  std::vector<std::thread> runs;
  for (int n = 0; n < kRuns; ++n) {
    runs.emplace_back([&, n] {
      ProgramRunOptions options;
      options.stdin_bytes = MessageOf(n);
      options.time_limit = std::chrono::seconds(60);
      start.arrive_and_wait();
      results[n] = runner.Run(options);
    });
  }
  for (std::thread& run : runs) run.join();
  for (int n = 0; n < kRuns; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(results[n].exit_status, 0) << results[n].out;
    EXPECT_EQ(results[n].out, "");
  }
  EXPECT_FALSE(runner.ReadFile("Brindleport.log").has_value());
  // Each message once, as written (the data adds one empty line), to its
  // own recipient.
  ASSERT_EQ(server.MessageCount(), kRuns);
  std::map<std::string, int> arrived;
  for (int i = 1; i <= kRuns; ++i) {
    const std::string envelope = server.Envelope(i);
    const size_t rcpt = envelope.find("rcpt to: <r");
    ASSERT_NE(rcpt, std::string::npos) << envelope;
    const int n = std::stoi(envelope.substr(rcpt + 11));
    EXPECT_EQ(server.Message(i), MessageOf(n) + "\r\n") << "run " << n;
    ++arrived[std::to_string(n)];
  }
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kRuns));
}

}  // namespace
}  // namespace brindleport
