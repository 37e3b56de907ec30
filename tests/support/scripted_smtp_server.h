// Scripted SMTP server for protocol tests: listens on a loopback port and, on
// its own thread, plays a script of steps against the client that connects.
// It records every byte the client sends (on all connections, in order) and
// the first step that did not go as scripted. Every wait is bounded by the
// step time-out, so a broken client or test ends quickly.
//
//   ScriptedSmtpServer server;
//   server.Send("220 hi\r\n").Expect("EHLO me").Send("250 ok\r\n").Close();
//   server.Start();
//   ... run the client against server.Port() ...
//   EXPECT_TRUE(server.Finish()) << server.Failure();
#ifndef BRINDLEPORT_TESTS_SUPPORT_SCRIPTED_SMTP_SERVER_H_
#define BRINDLEPORT_TESTS_SUPPORT_SCRIPTED_SMTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindleport {

class ScriptedSmtpServer {
 public:
  // Listens on 127.0.0.1 (or ::1 when `ipv6`), port chosen by the system.
  explicit ScriptedSmtpServer(bool ipv6 = false);
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;
  // Stops the script and joins the thread.
  ~ScriptedSmtpServer();

  uint16_t Port() const { return port_; }
  // Limit of every wait of one step (accept, read); default 5000 ms.
  void SetStepTimeout(int ms) { step_timeout_ms_ = ms; }

  // Script steps. The first connection is accepted before the first step.
  // Sends `bytes` in one write.
  ScriptedSmtpServer& Send(std::string bytes);
  // Sends `bytes` one byte per write, each as its own segment, `interval_ms`
  // apart.
  ScriptedSmtpServer& SendBytewise(std::string bytes, int interval_ms = 2);
  // Reads up to and including the next LF and checks it is `line` + CR LF.
  ScriptedSmtpServer& Expect(std::string line);
  // Reads until the received bytes of this connection end with `terminator`.
  ScriptedSmtpServer& ReadUntil(std::string terminator);
  // Reads until the client closes; a client that does not close within the
  // step time-out is a failure.
  ScriptedSmtpServer& ExpectClientClose();
  // Reads for `ms` and expects nothing, also nothing received and not yet
  // matched (the connection may close).
  ScriptedSmtpServer& ExpectSilence(int ms);
  // Waits without reading.
  ScriptedSmtpServer& Pause(int ms);
  // Closes the connection gracefully (FIN).
  ScriptedSmtpServer& Close();
  // Resets the connection (SO_LINGER 0, so the client sees RST).
  ScriptedSmtpServer& Reset();
  // Closes the present connection and accepts the next one.
  ScriptedSmtpServer& AcceptNext();

  void Start();
  // Waits up to `timeout_ms` for the script to end. True when it ended and
  // every step went as scripted.
  bool Finish(int timeout_ms = 5000);

  // Every byte the client sent, in order.
  std::string Received() const;
  // The first step that failed, empty when none did.
  std::string Failure() const;
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  using Step = std::function<bool()>;

  void Run();
  bool AcceptOne();
  void CloseConnection();
  // Reads what is available within `timeout_ms`: >0 bytes read, 0 closed by
  // the client, -1 expired or stopped.
  int ReadSome(int timeout_ms);
  bool SendAll(const std::string& bytes);
  bool Fail(std::string what);
  bool Sleep(int ms);

  intptr_t listener_ = -1;
  intptr_t connection_ = -1;
  uint16_t port_ = 0;
  int step_timeout_ms_ = 5000;
  std::vector<Step> steps_;
  std::string connection_bytes_;  // this connection's bytes not yet matched
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::string failure_;
};

// A loopback port whose connect attempts never complete: its backlog is
// already full, so the system drops further connection requests.
class UnresponsiveListener {
 public:
  UnresponsiveListener();
  ~UnresponsiveListener();
  UnresponsiveListener(const UnresponsiveListener&) = delete;
  UnresponsiveListener& operator=(const UnresponsiveListener&) = delete;
  uint16_t Port() const { return port_; }

 private:
  intptr_t listener_ = -1;
  intptr_t filler_ = -1;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening (connects are refused).
uint16_t UnusedLoopbackPort();

}  // namespace brindleport

#endif  // BRINDLEPORT_TESTS_SUPPORT_SCRIPTED_SMTP_SERVER_H_
