// A TLS server for tests, made from the library's server side: it listens on
// 127.0.0.1 at a free port and serves exactly one connection in its own
// thread, in the way the test chooses. Every wait inside it is bounded (a few
// seconds), so a client that misbehaves makes a test fail, never hang.
#ifndef BRINDLEPORT_TESTS_TRANSPORT_TLS_TLS_TEST_SERVER_H_
#define BRINDLEPORT_TESTS_TRANSPORT_TLS_TLS_TEST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/transport/tls/test_pki.h"

struct ssl_st;
struct ssl_ctx_st;

namespace brindleport::testing {

enum class TlsVersion { kAny, kTls1_0, kTls1_1, kTls1_2, kTls1_3 };

// What the server does with the connection it accepts.
enum class ServerBehaviour {
  kTls,                   // TLS handshake, then the script
  kPlainText,             // no TLS: sends an SMTP greeting in clear text
  kCloseDuringHandshake,  // reads the client's first flight, then closes TCP
  kResetDuringHandshake,  // reads the client's first flight, then resets TCP
  kSilent,                // reads the client's first flight, never answers
};

struct TlsServerSettings {
  ServerBehaviour behaviour = ServerBehaviour::kTls;
  TestIdentity identity;
  TlsVersion min_version = TlsVersion::kAny;
  TlsVersion max_version = TlsVersion::kAny;
  std::string cipher_list;  // empty: the library's default
  // kTls only: runs on the TCP connection before the handshake, in the
  // clear (a STARTTLS dialogue). When it returns false there is no
  // handshake; the server waits for the client to close.
  std::function<bool(int fd)> plain_prelude;
};

// What the server saw; read it after Finish().
struct TlsServerRecord {
  bool accepted = false;         // a TCP connection arrived
  bool handshake_done = false;   // the TLS handshake succeeded
  std::string handshake_error;   // the library's text when it failed
  bool sni_sent = false;
  std::string sni;               // the server name the client sent
  std::string version;           // "TLSv1.3" and so on
  std::string received;          // every byte the script (or plain mode) read
  bool close_notify_received = false;  // the client ended TLS properly
};

// The established session, handed to the script. Reads fail (return what
// they have) after a few seconds of silence.
class TlsServerSession {
 public:
  TlsServerSession(ssl_st* ssl, intptr_t fd, TlsServerRecord* record)
      : ssl_(ssl), fd_(fd), record_(record) {}

  bool Write(std::string_view bytes);
  // One line with its LF; shorter when the client closed or went silent.
  std::string ReadLine();
  // Exactly `count` bytes, or fewer when the client closed or went silent.
  std::string ReadBytes(size_t count);
  // Everything until the client ends the session.
  std::string ReadUntilClosed();
  // Sends the TLS close notification; the TCP connection stays.
  void SendCloseNotify();
  // Bytes straight onto TCP, past the TLS layer.
  void WriteRaw(std::string_view bytes);
  // Ends TCP without a close notification; with `reset`, by a TCP reset.
  void CloseTcp(bool reset = false);

  intptr_t fd() const { return fd_; }

 private:
  ssl_st* ssl_;
  intptr_t fd_;
  TlsServerRecord* record_;
};

class TlsTestServer {
 public:
  using Script = std::function<void(TlsServerSession&)>;

  // Throws std::runtime_error when the server cannot be set up.
  explicit TlsTestServer(TlsServerSettings settings, Script script = nullptr);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // Waits for the connection to be served (bounded) and returns the record.
  const TlsServerRecord& Finish();

 private:
  void Serve();
  void ServeTls(intptr_t fd);
  void WaitForClientClose(intptr_t fd);

  TlsServerSettings settings_;
  Script script_;
  ssl_ctx_st* ctx_ = nullptr;
  intptr_t listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  TlsServerRecord record_;
  std::thread thread_;
};

}  // namespace brindleport::testing

#endif  // BRINDLEPORT_TESTS_TRANSPORT_TLS_TLS_TEST_SERVER_H_
