// Scripted SMTP server fixture. Test-only code talks to the sockets API
// directly: it needs the server side (listen, accept, SO_LINGER), which the
// program's socket layer has no reason to offer.
#include "tests/support/scripted_smtp_server.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/test_socket.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlice = 20;  // ms between checks of the stop flag

using test::ListenOnLoopback;

// Turns bytes into one printable line for failure messages. CR and LF become the two-character
// escapes, and other control bytes and bytes from 0x7F up become \xHH. So "QUIT\r\n" prints as
// QUIT\r\n and a byte 0x01 as \x01. Reading each byte as unsigned char keeps bytes above 0x7F from
// comparing as negative.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// The backlog of 8 lets a client's connection wait in the queue until the script thread calls
// accept.
ScriptedSmtpServer::ScriptedSmtpServer(bool ipv6) {
  listener_ = ListenOnLoopback(ipv6, 8, &port_);
}

// stop_ is set before the join so that a step waiting in ReadSome, Sleep or AcceptOne returns
// within about one kSlice. The sockets are closed only after the join, so the thread never uses a
// closed one.
ScriptedSmtpServer::~ScriptedSmtpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  CloseConnection();
  test::CloseSocket(listener_);
}

ScriptedSmtpServer& ScriptedSmtpServer::Send(std::string bytes) {
  // Each step keeps its own copy of the arguments, because it runs later on the server thread.
  steps_.push_back([this, bytes] { return SendAll(bytes); });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::SendBytewise(std::string bytes, int interval_ms) {
  steps_.push_back([this, bytes, interval_ms] {
    for (char c : bytes) {
      // Each byte goes out in its own SendAll. With the default 2 ms interval, "250 ok\r\n" takes
      // 8 writes and about 16 ms. The step stops early if a send fails or stop_ is set.
      if (!SendAll(std::string(1, c)) || !Sleep(interval_ms)) return false;
    }
    return true;
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::Expect(std::string line) {
  steps_.push_back([this, line] {
    // The deadline covers the whole step, not each read, so a client that trickles bytes still
    // fails after step_timeout_ms_.
    const auto deadline = Clock::now() + std::chrono::milliseconds(step_timeout_ms_);
    size_t lf;
    while ((lf = connection_bytes_.find('\n')) == std::string::npos) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - Clock::now()).count());
      // A deadline already past counts as expired (-1) without a read. A count of 0 means the
      // client closed, and that choice picks the failure message.
      const int count = left > 0 ? ReadSome(left) : -1;
      if (count <= 0) {
        return Fail("expected \"" + line + "\", got \"" +
                    Printable(connection_bytes_) +
                    (count == 0 ? "\" and the client closed" : "\" and then nothing"));
      }
    }
    // Only the first line is consumed. Bytes after the LF stay for the next step, so two lines
    // that came in one segment are matched one at a time.
    const std::string got = connection_bytes_.substr(0, lf + 1);
    connection_bytes_.erase(0, lf + 1);
    // Comparing against line + "\r\n" rejects a bare LF as well as different text.
    if (got != line + "\r\n") {
      return Fail("expected \"" + line + "\\r\\n\", got \"" + Printable(got) + "\"");
    }
    return true;
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::ReadUntil(std::string terminator) {
  steps_.push_back([this, terminator] {
    const auto deadline = Clock::now() + std::chrono::milliseconds(step_timeout_ms_);
    size_t end;
    while ((end = connection_bytes_.find(terminator)) == std::string::npos) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - Clock::now()).count());
      if (left <= 0 || ReadSome(left) <= 0) {
        return Fail("expected bytes up to \"" + Printable(terminator) + "\"");
      }
    }
    // Drops everything up to and including the terminator. With "\r\n.\r\n", for example, the
    // whole message body and its end marker go; any bytes after it stay for later steps.
    connection_bytes_.erase(0, end + terminator.size());
    return true;
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::ExpectClientClose() {
  steps_.push_back([this] {
    const auto deadline = Clock::now() + std::chrono::milliseconds(step_timeout_ms_);
    for (;;) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - Clock::now()).count());
      // Bytes that arrive before the close (count > 0) are added to connection_bytes_ and reading
      // goes on. Only 0 counts as the close.
      const int count = left > 0 ? ReadSome(left) : -1;
      if (count == 0) return true;
      if (count < 0) return Fail("the client did not close the connection");
    }
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::ExpectSilence(int ms) {
  steps_.push_back([this, ms] {
    // Bytes already received but not yet matched count as well: a line
    // that arrived with the previous one was sent too early.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - Clock::now()).count());
      // A close (0) also ends the wait, so a client that hangs up during the silence still passes
      // if it sent nothing.
      if (left <= 0 || ReadSome(left) <= 0) break;
    }
    if (!connection_bytes_.empty()) {
      return Fail("expected silence, got \"" + Printable(connection_bytes_) + "\"");
    }
    // A stop during the wait fails the step without a message, which ends the script.
    return !stop_;
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::Pause(int ms) {
  steps_.push_back([this, ms] { return Sleep(ms); });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::Close() {
  steps_.push_back([this] {
    CloseConnection();
    return true;
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::Reset() {
  steps_.push_back([this] {
    // SO_LINGER 0 makes the close below send RST instead of FIN. The option is skipped when no
    // connection is open.
    if (connection_ != test::kNoSocket) test::SetResetOnClose(connection_);
    CloseConnection();
    return true;
  });
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::AcceptNext() {
  steps_.push_back([this] {
    // The previous connection is closed before the next accept. AcceptOne clears
    // connection_bytes_, while received_ keeps the bytes of both connections.
    CloseConnection();
    return AcceptOne();
  });
  return *this;
}

void ScriptedSmtpServer::Start() {
  // All steps must be added before Start, because the thread reads steps_ without the mutex.
  thread_ = std::thread([this] { Run(); });
}

bool ScriptedSmtpServer::Finish(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls done_ every 2 ms. Run sets done_ only after the last step and the close.
  while (!done_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool in_time = done_;
  // Setting stop_ makes a script that is still running leave its current wait, so the join ends.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Fail keeps only the first message, so a step failure recorded earlier wins over this one.
  if (!in_time) Fail("the script did not finish in time");
  return Failure().empty();
}

std::string ScriptedSmtpServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string ScriptedSmtpServer::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void ScriptedSmtpServer::Run() {
  // If no client connects in time, no step runs and the failure is "no client connected".
  if (AcceptOne()) {
    for (const Step& step : steps_) {
      // The first step that returns false ends the script, so later steps never run.
      if (stop_ || !step()) break;
    }
  }
  CloseConnection();
  done_ = true;
}

bool ScriptedSmtpServer::AcceptOne() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(step_timeout_ms_);
  // Waits in kSlice slices so that stop_ is seen within about 20 ms. An accept that fails after
  // readiness is retried until the deadline.
  while (!stop_ && Clock::now() < deadline) {
    if (!test::WaitReadable(listener_, kSlice)) continue;
    connection_ = test::Accept(listener_);
    if (connection_ == test::kNoSocket) continue;
    connection_bytes_.clear();
    ++accepted_;
    return true;
  }
  return Fail("no client connected");
}

void ScriptedSmtpServer::CloseConnection() {
  test::CloseSocket(connection_);
  connection_ = test::kNoSocket;
}

int ScriptedSmtpServer::ReadSome(int timeout_ms) {
  // With no connection open, for example after Close or Reset, a read reports a close, so
  // ExpectClientClose then succeeds at once.
  if (connection_ == test::kNoSocket) return 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!stop_ && Clock::now() < deadline) {
    if (!test::WaitReadable(connection_, kSlice)) continue;
    char buffer[65536];
    const ptrdiff_t count = test::Receive(connection_, buffer, sizeof(buffer));
    // An error from Receive is reported the same way as an end of stream.
    if (count <= 0) return 0;
    connection_bytes_.append(buffer, static_cast<size_t>(count));
    // Other threads read only received_ (through Received), so only it is appended under the
    // mutex; connection_bytes_ stays on the script thread.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(buffer, static_cast<size_t>(count));
    return static_cast<int>(count);
  }
  return -1;
}

bool ScriptedSmtpServer::SendAll(const std::string& bytes) {
  if (!test::SendAll(connection_, bytes.data(), bytes.size())) {
    return Fail("sending to the client failed");
  }
  return true;
}

bool ScriptedSmtpServer::Fail(std::string what) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns false so that a step can end with return Fail(...).
  if (failure_.empty()) failure_ = std::move(what);
  return false;
}

bool ScriptedSmtpServer::Sleep(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop_ && Clock::now() < deadline) {
    // Sleeps in slices of at most 5 ms, so a stop is seen soon. A 3 ms pause sleeps 3 ms at a
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
  }
  return !stop_;
}

UnresponsiveListener::UnresponsiveListener() {
  listener_ = ListenOnLoopback(false, 0, &port_);
  // Backlog 0 holds one pending connection; once it is taken, the system
  // drops every further SYN and the connect attempts just wait.
  filler_ = test::ConnectToLoopback(port_);
  // If the filler connect fails, the constructor throws, so a test never gets a listener whose
  // backlog is still open.
  if (filler_ == test::kNoSocket) {
    throw std::runtime_error("test listener: cannot fill the backlog");
  }
}

UnresponsiveListener::~UnresponsiveListener() {
  test::CloseSocket(filler_);
  test::CloseSocket(listener_);
}

uint16_t UnusedLoopbackPort() {
  uint16_t port = 0;
  // The socket is closed at once, so the returned port was free a moment ago, but nothing reserves
  // it afterwards.
  test::CloseSocket(ListenOnLoopback(false, 1, &port));
  return port;
}

}  // namespace brindleport
