/*
 * Runs a single-connection loopback server on its own thread. The constructor builds the OpenSSL
 * server context from the settings, binds a listener and starts Serve. Serve accepts one client
 * and then either completes a TLS handshake and passes a TlsServerSession to the script, or acts
 * out a fixed misbehaviour: plain text, closing, resetting or staying silent. Everything observed
 * goes into record_, which Finish returns only after the thread has been joined. Session helpers
 * add every byte they read to that record and clear the library error queue after each failure.
 */
#include "tests/transport/tls/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <chrono>
#include <stdexcept>

#include "tests/support/test_socket.h"

namespace brindleport::testing {
namespace {

// These bounds keep a missing or stalled client from holding the server thread indefinitely.
// kSilentHoldMs is how long a non-TLS server waits for more data before giving up on the client's
// close.
constexpr int kAcceptWaitMs = 5000;
constexpr int kIoWaitMs = 5000;
constexpr int kSilentHoldMs = 10000;

// kAny maps to 0, which the OpenSSL min/max protocol setters treat as no limit. Enum values
// outside the switch also fall through to 0.
int VersionConstant(TlsVersion version) {
  switch (version) {
    case TlsVersion::kAny: return 0;
    case TlsVersion::kTls1_0: return TLS1_VERSION;
    case TlsVersion::kTls1_1: return TLS1_1_VERSION;
    case TlsVersion::kTls1_2: return TLS1_2_VERSION;
    case TlsVersion::kTls1_3: return TLS1_3_VERSION;
  }
  return 0;
}

// Only the oldest queued code is reported. The rest are cleared so a later report does not pick up
// stale entries. Longer texts are truncated to the 256-byte buffer.
std::string TakeErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

using test::SetIoTimeouts;

// Polls in short steps so that a stopping server never waits long.
bool WaitReadable(test::Socket fd, int limit_ms, const std::atomic<bool>& stop) {
  // The wait is split into 50 ms polls with stop checked between them. A 5000 ms limit, for
  // example, is at most 100 polls, and a stop request ends the wait within one poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    if (test::WaitReadable(fd, 50)) return true;
  }
  return false;
}

// Reads whatever the client sends first (its hello), waiting a bounded time.
std::string ReadFirstFlight(test::Socket fd, const std::atomic<bool>& stop) {
  // A single receive call may return only part of what the client sent. A timeout, error or close
  // gives an empty string.
  if (!WaitReadable(fd, kIoWaitMs, stop)) return {};
  char buffer[4096];
  const ptrdiff_t n = test::Receive(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The loop continues on the count actually written. On the first failure it returns false, and
// bytes already sent stay sent.
bool TlsServerSession::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one byte at a time so bytes of the next line stay in the library for later reads. On close
// or error it returns what it has, possibly without a newline, and still records it.
std::string TlsServerSession::ReadLine() {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    if (SSL_read(ssl_, &c, 1) != 1) {
      ERR_clear_error();
      break;
    }
    line += c;
  }
  record_->received += line;
  return line;
}

// 16384 bytes is the largest plaintext one TLS record holds. A close or error stops the loop
// early, so fewer than count bytes can come back.
std::string TlsServerSession::ReadBytes(size_t count) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < count) {
    const size_t want = std::min(sizeof buffer, count - bytes.size());
    const int n = SSL_read(ssl_, buffer, static_cast<int>(want));
    if (n <= 0) {
      ERR_clear_error();
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  record_->received += bytes;
  return bytes;
}

// A count of size_t(-1) is never reached, so this reads until the client closes, a read fails or
// the socket timeout expires.
std::string TlsServerSession::ReadUntilClosed() {
  return ReadBytes(static_cast<size_t>(-1));
}

// Sends the server's close notification without waiting for the client's. The TCP connection stays
// open.
void TlsServerSession::SendCloseNotify() {
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

// Bypasses TLS entirely, so the client receives these bytes as if they were record data. Send
// errors are ignored.
void TlsServerSession::WriteRaw(std::string_view bytes) {
  (void)test::SendAll(fd_, bytes.data(), bytes.size());
}

void TlsServerSession::CloseTcp(bool reset) {
  // A second call does nothing. Setting fd_ to kNoSocket tells ServeTls that the script has closed
  // the connection itself.
  if (fd_ == test::kNoSocket) return;
  // A zero linger time makes close() send RST instead of FIN.
  if (reset) test::SetResetOnClose(fd_);
  test::CloseSocket(fd_);
  fd_ = test::kNoSocket;
  // The library must not touch the closed descriptor again.
  SSL_set_quiet_shutdown(ssl_, 1);
}

// A context is built only for TLS behaviour. Each setup step must succeed, and the cipher list is
// applied only when it is non-empty. On any failure the context is freed and the oldest library
// error is thrown.
TlsTestServer::TlsTestServer(TlsServerSettings settings, Script script)
    : settings_(std::move(settings)), script_(std::move(script)) {
  if (settings_.behaviour == ServerBehaviour::kTls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_, settings_.identity.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, settings_.identity.key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set_min_proto_version(ctx_, VersionConstant(settings_.min_version)) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, VersionConstant(settings_.max_version)) != 1 ||
        (!settings_.cipher_list.empty() &&
         SSL_CTX_set_cipher_list(ctx_, settings_.cipher_list.c_str()) != 1)) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("TLS test server: " + TakeErrorText());
    }
  }
  // The destructor does not run when a constructor throws, so the context is freed here before
  // rethrowing.
  try {
    listener_ = test::ListenOnLoopback(false, 4, &port_);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
  // The thread starts last, so Serve sees a fully built object.
  thread_ = std::thread(&TlsTestServer::Serve, this);
}

// stop_ is set before the join so the polling waits end quickly. The listener is closed only after
// the join, because Serve still uses it.
TlsTestServer::~TlsTestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  test::CloseSocket(listener_);
  SSL_CTX_free(ctx_);
}

// This can be called more than once. Only the server thread writes the record, so reading it after
// the join cannot race. Finish blocks until the script ends and, for TLS sessions, until the
// client closes.
const TlsServerRecord& TlsTestServer::Finish() {
  if (thread_.joinable()) thread_.join();
  return record_;
}

void TlsTestServer::Serve() {
  // A write to a client that has gone raises SIGPIPE in the writing thread;
  // blocked here, it can never end the test process, while the client side
  // keeps the default disposition so its own sends are still tested.
#ifndef _WIN32
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
#endif

  // If no client arrives in time, or stop is set, record_.accepted stays false.
  if (!WaitReadable(listener_, kAcceptWaitMs, stop_)) return;
  const test::Socket fd = test::Accept(listener_);
  if (fd == test::kNoSocket) return;
  record_.accepted = true;
  // These timeouts bound every blocking call on the accepted socket, including SSL_accept and the
  // script's reads.
  SetIoTimeouts(fd, kIoWaitMs);
  switch (settings_.behaviour) {
    case ServerBehaviour::kTls:
      // The prelude runs on the raw socket before the handshake. If it fails, the server skips TLS
      // and only waits for the client to close. ServeTls closes the socket itself, hence the
      // return.
      if (settings_.plain_prelude && !settings_.plain_prelude(fd)) {
        WaitForClientClose(fd);
        break;
      }
      ServeTls(fd);
      return;
    case ServerBehaviour::kPlainText: {
      const std::string greeting = "220 plain.test ESMTP ready\r\n";
      (void)test::SendAll(fd, greeting.data(), greeting.size());
      record_.received = ReadFirstFlight(fd, stop_);
      WaitForClientClose(fd);
      break;
    }
    // Reads the hello, then the shared close below ends the connection normally.
    case ServerBehaviour::kCloseDuringHandshake:
      record_.received = ReadFirstFlight(fd, stop_);
      break;
    case ServerBehaviour::kResetDuringHandshake: {
      record_.received = ReadFirstFlight(fd, stop_);
      // A zero linger time makes close() send RST instead of FIN.
      test::SetResetOnClose(fd);
      break;
    }
    // Never answers. It holds the connection until the client closes, a stop is requested, or
    // kSilentHoldMs passes without data.
    case ServerBehaviour::kSilent:
      record_.received = ReadFirstFlight(fd, stop_);
      WaitForClientClose(fd);
      break;
  }
  test::CloseSocket(fd);
}

void TlsTestServer::ServeTls(test::Socket fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, static_cast<int>(fd));
  // On failure the library's reason is recorded, and handshake_done stays false.
  if (SSL_accept(ssl) != 1) {
    record_.handshake_error = TakeErrorText();
  } else {
    record_.handshake_done = true;
    record_.version = SSL_get_version(ssl);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    record_.sni_sent = name != nullptr;
    if (name != nullptr) record_.sni = name;
    TlsServerSession session(ssl, fd, &record_);
    if (script_) script_(session);
    // The script closed the TCP connection itself, so only the SSL object is left to free.
    if (session.fd() == test::kNoSocket) {
      SSL_free(ssl);
      return;
    }
    // Let the client finish first, so its close is what the test sees.
    session.ReadUntilClosed();
    // This flag is set once the client's close notification has been read during ReadUntilClosed.
    record_.close_notify_received = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  SSL_free(ssl);
  ERR_clear_error();
  test::CloseSocket(fd);
}

// Each wait restarts the hold time. The loop ends when a receive reports close or error, when
// kSilentHoldMs passes with no data, or when stop is set.
void TlsTestServer::WaitForClientClose(test::Socket fd) {
  char buffer[4096];
  while (WaitReadable(fd, kSilentHoldMs, stop_)) {
    if (test::Receive(fd, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace brindleport::testing
