// TIdIOHandler: the line transport under the command exchange.
//
// It turns command text into bytes (7-bit ASCII) and received bytes into
// lines, under the read time-out and the line-length limit, and reports a
// closed connection or a socket error as an exception. The bytes themselves
// move through the hooks RecvRaw/SendRaw/WaitReadable, which the plain TCP
// transport (TIdIOHandlerStack) and the TLS transport implement.
//
// Owns: the InputBuffer of received, not yet consumed bytes.
// Throws: the exceptions declared below and EIdSocketError/EIdNotASocket.
#ifndef BRINDLEPORT_TRANSPORT_IO_HANDLER_H_
#define BRINDLEPORT_TRANSPORT_IO_HANDLER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/exception.h"

namespace brindleport {

BRINDLEPORT_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);

inline constexpr const char kNotConnectedMessage[] = "接続されていません";
inline constexpr const char kConnClosedGracefullyMessage[] =
    "接続が正常に閉じられました。";
inline constexpr const char kClosedSocketMessage[] = "接続解除されました。";
inline constexpr const char kReadTimeoutMessage[] =
    "読み取りがタイム アウトしました。";
inline constexpr const char kMaxLineLengthExceededMessage[] =
    "行の最大サイズを超えています。";
inline constexpr const char kMaxAttemptsExceededMessage[] =
    "読み取り最大試行行数を超えています。";

class TIdIOHandler;

// What a transport tells the connection it is attached to. The transport
// calls IOHandlerReleased from its destructor, after it has closed, so the
// connection forgets it and never touches it again.
class TIdIOHandlerClient {
 public:
  virtual void IOHandlerReleased(TIdIOHandler* handler) noexcept = 0;

 protected:
  ~TIdIOHandlerClient() = default;
};

class TIdIOHandler {
 public:
  static constexpr int kDefaultMaxLineLength = 16384;
  static constexpr size_t kRecvBufferSize = 32768;

  TIdIOHandler() = default;
  TIdIOHandler(const TIdIOHandler&) = delete;
  TIdIOHandler& operator=(const TIdIOHandler&) = delete;
  // Tells the attached client, if any.
  virtual ~TIdIOHandler();

  // Connection settings. Port is signed as the transport holds it; the
  // client's port is 16-bit unsigned.
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  // 0 blocks in the system's connect; -1 and -2 wait without limit; N > 0
  // waits at most N ms.
  int ConnectTimeout() const { return connect_timeout_; }
  void SetConnectTimeout(int ms) { connect_timeout_ = ms; }
  // Limit of each wait for incoming data; -1 or 0 waits without limit.
  int ReadTimeout() const { return read_timeout_; }
  void SetReadTimeout(int ms) { read_timeout_ = ms; }
  int MaxLineLength() const { return max_line_length_; }
  void SetMaxLineLength(int bytes) { max_line_length_ = bytes; }

  // "host:port" (port only when above 0). Setting splits at the last ":";
  // text without ":" changes nothing.
  std::string Destination() const;
  void SetDestination(std::string_view destination);

  virtual void Open() = 0;
  // Closes the connection; safe when nothing is open and safe twice.
  virtual void Close() noexcept = 0;

  bool Opened() const { return opened_; }
  bool ClosedGracefully() const { return closed_gracefully_; }
  bool ReadLnTimedout() const { return read_ln_timed_out_; }
  std::string_view InputBuffer() const {
    return std::string_view(input_buffer_).substr(input_start_);
  }

  // Drops every received byte not yet read (before a switch to TLS).
  void DiscardInputBuffer() {
    input_buffer_.clear();
    input_start_ = 0;
  }

  // Sends `text` (7-bit encoded) and CR LF as one block.
  void WriteLn(std::string_view text);
  // Sends raw bytes unchanged, by the same rules as WriteLn.
  void Write(std::string_view bytes);

  // While a write buffer is open, writes collect in it and go out together
  // at WriteBufferClose, in as few segments as they fit: pipelined commands
  // cost one send. Past kWriteBufferThreshold bytes the buffer goes out
  // early, so a large message never collects whole in memory.
  static constexpr size_t kWriteBufferThreshold = 256 * 1024;
  void WriteBufferOpen();
  // Sends what collected and closes the buffer.
  void WriteBufferClose();
  // Drops what collected, unsent, and closes the buffer.
  void WriteBufferCancel() noexcept { write_buffer_.reset(); }
  bool WriteBufferOpened() const { return write_buffer_.has_value(); }

  // One line without its LF (and a CR right before it), decoded from 7-bit
  // ASCII. `timeout_ms` -1 uses ReadTimeout; `max_line_length` -1 uses
  // MaxLineLength. Returns an empty line with ReadLnTimedout() set when the
  // wait expired.
  std::string ReadLn(int timeout_ms = -1, int max_line_length = -1);
  // The next non-blank line, trimmed; EIdReadTimeout on time-out.
  std::string ReadLnWait(int fail_count = 2147483647);
  // Moves up to `max_count` unread bytes out of the InputBuffer, unchanged,
  // for protocols that count bytes instead of reading lines.
  std::string TakeInput(size_t max_count);

  // The receive step: returns the count received, 0 when nothing could be
  // read, -1 when the wait expired (unless told to raise).
  int FillInputBuffer(bool raise_if_disconnected, int timeout_ms,
                      bool raise_on_timeout);

  // Bounds every read until EndReadDeadline by one time-out counted from
  // now: ReadTimeout as it stands (no bound when it is -1 or 0). A wait that
  // would end later ends at the deadline, and a read that still needs bytes
  // once it has passed times out, however steadily bytes trickle in.
  void StartReadDeadline();
  void EndReadDeadline() { read_deadline_.reset(); }
  void CheckForDisconnect(bool raise_if_disconnected, bool ignore_buffer);
  // True while the connection is usable or received bytes are unread.
  bool Connected();

  // Attach link to the owning connection (at most one).
  void AttachClient(TIdIOHandlerClient* client) { client_ = client; }
  void DetachClient() { client_ = nullptr; }

 protected:
  // True while the transport holds a socket.
  virtual bool HasSocket() const = 0;
  // Byte movement, as described in TIdIOHandlerStack.
  virtual ptrdiff_t RecvRaw(char* buffer, size_t size, int* socket_error) = 0;
  virtual ptrdiff_t SendRaw(const char* buffer, size_t size,
                            int* socket_error) = 0;
  virtual bool WaitReadable(int timeout_ms) = 0;
  // Set for each RecvRaw: the point by which the receive must be complete,
  // for a transport whose one receive may itself wait (a TLS record that
  // arrives in pieces). None: the transport's own per-wait limits apply.
  const std::optional<std::chrono::steady_clock::time_point>& ReceiveDeadline() const {
    return receive_deadline_;
  }

  // Called by Open before connecting: not opened, nothing buffered.
  void ResetState();
  void SetOpened(bool opened) { opened_ = opened; }

 private:
  // Removes the first `count` bytes of the InputBuffer.
  void Consume(size_t count);
  // Sends every byte of `bytes` now.
  void SendAll(std::string_view bytes);
  // Applies the rules for a failed receive; returns -1 when it counts as an
  // expired wait, else 0.
  int HandleRecvError(int code, bool raise_if_disconnected,
                      bool raise_on_timeout);

  std::string host_;
  int port_ = 0;
  int connect_timeout_ = 0;
  int read_timeout_ = -1;
  int max_line_length_ = kDefaultMaxLineLength;

  // Received bytes from input_start_ on; consumed bytes are dropped from the
  // front lazily so a burst of short lines does not move the rest per line.
  std::string input_buffer_;
  size_t input_start_ = 0;
  bool opened_ = false;
  bool closed_gracefully_ = false;
  bool read_ln_timed_out_ = false;
  std::optional<std::string> write_buffer_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::optional<std::chrono::steady_clock::time_point> receive_deadline_;
  TIdIOHandlerClient* client_ = nullptr;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_IO_HANDLER_H_
