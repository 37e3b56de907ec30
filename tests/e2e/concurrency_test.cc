// Many runs at once, as a busy web server starts them: every submission
// arrives exactly once, byte for byte; and when they all fail at once, the
// log holds exactly one of their reports, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/real_smtp_server.h"
#include "tests/support/program_runner.h"
#include "tests/support/start_gate.h"
#include "tests/support/test_socket.h"
#include "tests/support/test_system.h"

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

// Starts kRuns runs of the one installation at the same moment, run n
// submitting MessageOf(n), and waits for them all.
std::vector<ProgramResult> RunAllAtOnce(ProgramRunner& runner) {
  std::vector<ProgramResult> results(kRuns);
  StartGate start(kRuns);
  std::vector<std::thread> runs;
  for (int n = 0; n < kRuns; ++n) {
    runs.emplace_back([&, n] {
      ProgramRunOptions options;
      options.stdin_bytes = MessageOf(n);
      options.time_limit = std::chrono::seconds(60);
      start.ArriveAndWait();
      results[n] = runner.Run(options);
    });
  }
  for (std::thread& run : runs) run.join();
  return results;
}

TEST(ConcurrencyTest, SimultaneousSubmissionsEachArriveOnceByteForByte) {
  RealSmtpServer server;
  // One installation shared by every run, as on a web server.
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\n");
  const std::vector<ProgramResult> results = RunAllAtOnce(runner);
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

// Refuses every connection at once with a greeting whose length differs
// from one connection to the next, then closes it. Serves until destroyed.
class RefusingServer {
 public:
  RefusingServer() {
    listener_ = test::ListenOnLoopback(false, kRuns, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingServer() {
    stop_ = true;
    thread_.join();
    test::CloseSocket(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    for (int n = 0; !stop_;) {
      if (!test::WaitReadable(listener_, 50)) continue;
      const test::Socket connection = test::Accept(listener_);
      if (connection == test::kNoSocket) continue;
      // Lengths from about 100 bytes to 16 kB, each its own letter.
      const std::string reply = "554 " + std::string(100 + (n * 3301) % 16000, 'A' + n % 26) +
                                "\r\n";
      test::SendAll(connection, reply.data(), reply.size());
      test::CloseSocket(connection);
      ++n;
    }
  }

  test::Socket listener_ = test::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ConcurrencyTest, SimultaneousFailuresLeaveOneWholeReportInTheLog) {
  RefusingServer server;
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\nsmtp_port=" +
                       std::to_string(server.Port()) + "\n");
  // Under Wine a round takes about 35 s (every process start goes through
  // one wineserver): one round of 100 runs still has them all fail at once.
  const int rounds = test::RunningOnWine() ? 1 : 5;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::vector<ProgramResult> results = RunAllAtOnce(runner);
    std::set<std::string> reports;
    for (const ProgramResult& result : results) {
      EXPECT_EQ(result.exit_status, 69) << result.out.substr(0, 200);
      reports.insert(result.out);
    }
    // The log is one run's report line, whole, and nothing else.
    const std::string log = runner.ReadFile("Brindleport.log").value_or("<no log>");
    EXPECT_EQ(reports.count(log), 1u) << log.size() << " bytes: " << log.substr(0, 200);
  }
}

}  // namespace
}  // namespace brindleport
