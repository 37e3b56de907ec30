/*
 * Implements the byte and line logic shared by every transport. Writes pass through an optional
 * collecting buffer to SendAll, which loops over SendRaw until each byte is out. Reads go through
 * FillInputBuffer, which waits with WaitReadable and then appends one RecvRaw to input_buffer_;
 * ReadLn and TakeInput cut from the unconsumed tail, and Consume advances input_start_. Any sign
 * of an ended connection sets closed_gracefully_, and CheckForDisconnect turns that flag into
 * Close and then EIdConnClosedGracefully, raised on the read side only once unread input is gone.
 * read_deadline_ caps every wait, and receive_deadline_ is set before each RecvRaw.
 */
#include "transport/io_handler.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "platform/socket.h"
#include "transport/socket_error.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;

// Codes that mean the peer or the network ended the connection.
bool IsConnectionEnded(int code) {
  // SendAll and HandleRecvError treat these codes as an ended connection: they set
  // closed_gracefully_ and Close the socket, where any other code is simply raised.
  return code == kSocketConnectionAborted || code == kSocketConnectionReset ||
         code == kSocketShutDown;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// before it; never below 0.
int RemainingMs(Clock::time_point deadline) {
  // Rounding up matters here: with 1.2 ms left this gives 2, whereas truncating would give 1 and
  // end the wait before the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A port text: trimmed decimal digits, else 0.
int PortValue(std::string_view text) {
  text = TrimControls(text);
  // At most nine digits (999999999) always fit in an int, so longer text gives 0 and the cast
  // cannot overflow.
  if (text.size() > 9) return 0;
  return static_cast<int>(ParseDigits(text).value_or(0));
}

}  // namespace

TIdIOHandler::~TIdIOHandler() {
  if (client_ != nullptr) client_->IOHandlerReleased(this);
}

std::string TIdIOHandler::Destination() const {
  // A port of 0 or below drops the ":port" part and leaves the host alone.
  if (port_ <= 0) return host_;
  return host_ + ":" + std::to_string(port_);
}

void TIdIOHandler::SetDestination(std::string_view destination) {
  // Splitting at the last colon keeps colons inside the host: "::1:25" gives host "::1" and port
  // 25.
  const size_t colon = destination.rfind(':');
  if (colon == std::string_view::npos) return;
  host_ = std::string(destination.substr(0, colon));
  port_ = PortValue(destination.substr(colon + 1, 255));
}

void TIdIOHandler::ResetState() {
  opened_ = false;
  closed_gracefully_ = false;
  input_buffer_.clear();
  input_start_ = 0;
  write_buffer_.reset();
}

void TIdIOHandler::WriteLn(std::string_view text) {
  std::string bytes = EncodeAscii7(text);
  bytes += "\r\n";
  Write(bytes);
}

void TIdIOHandler::Write(std::string_view bytes) {
  if (!write_buffer_) {
    SendAll(bytes);
    return;
  }
  // With 200 KiB collected, a 100 KiB write exceeds the 256 KiB threshold: the buffer is sent
  // first, then the 100 KiB is collected. A 300 KiB write is sent directly after that flush.
  // Flushing first keeps the bytes in order.
  if (write_buffer_->size() + bytes.size() > kWriteBufferThreshold) {
    SendAll(*write_buffer_);
    write_buffer_->clear();
  }
  if (bytes.size() >= kWriteBufferThreshold) {
    SendAll(bytes);
  } else {
    write_buffer_->append(bytes);
  }
}

void TIdIOHandler::WriteBufferOpen() {
  if (!write_buffer_) write_buffer_.emplace();
}

void TIdIOHandler::WriteBufferClose() {
  if (!write_buffer_) return;
  // Closed before sending: a failed send leaves no buffer behind.
  const std::string bytes = std::move(*write_buffer_);
  write_buffer_.reset();
  if (!bytes.empty()) SendAll(bytes);
}

void TIdIOHandler::SendAll(std::string_view bytes) {
  // ignore_buffer is true, so a closed connection raises here even while received input is still
  // unread.
  CheckForDisconnect(true, true);
  size_t sent = 0;
  while (sent < bytes.size()) {
    int error = 0;
    const ptrdiff_t count =
        SendRaw(bytes.data() + sent, bytes.size() - sent, &error);
    if (count > 0) {
      sent += static_cast<size_t>(count);
    } else if (count == 0) {
      // The peer is gone: raise even with unread input, since the rest of
      // the bytes would otherwise be dropped without a word.
      closed_gracefully_ = true;
      CheckForDisconnect(true, true);
      throw EIdConnClosedGracefully(kConnClosedGracefullyMessage);
    } else {
      if (IsConnectionEnded(error)) {
        closed_gracefully_ = true;
        // The socket is closed, but the original error is still raised below.
        Close();
      }
      RaiseSocketError(error);
    }
  }
}

std::string TIdIOHandler::ReadLn(int timeout_ms, int max_line_length) {
  // A maximum of 0 or below turns the line-length check off.
  const int maximum = max_line_length < 0 ? max_line_length_ : max_line_length;
  // The earlier of this read's own limit and the deadline in force.
  std::optional<Clock::time_point> deadline = read_deadline_;
  if (timeout_ms >= 0) {
    const auto own = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!deadline || own < *deadline) deadline = own;
  }
  read_ln_timed_out_ = false;
  // Bytes already searched are not searched again.
  size_t search_start = 0;
  bool waited = false;
  for (;;) {
    const std::string_view buffer = InputBuffer();
    size_t lf = std::string_view::npos;
    if (search_start < buffer.size()) {
      const void* found = std::memchr(buffer.data() + search_start, '\n',
                                      buffer.size() - search_start);
      if (found != nullptr) lf = static_cast<const char*>(found) - buffer.data();
    }
    // Bytes already searched stay at the same offsets in InputBuffer, because a receive only
    // erases bytes that were consumed.
    search_start = buffer.size();
    if (maximum > 0) {
      const size_t limit = static_cast<size_t>(maximum);
      // With a maximum of 5, "abcde\n" passes because its LF sits at index 5, while "abcdef" with
      // no LF yet throws.
      if (lf != std::string_view::npos ? lf > limit : buffer.size() > limit) {
        throw EIdReadLnMaxLineLengthExceeded(kMaxLineLengthExceededMessage);
      }
    }
    if (lf != std::string_view::npos) {
      const size_t end = lf > 0 && buffer[lf - 1] == '\r' ? lf - 1 : lf;
      std::string line = DecodeAscii7(buffer.substr(0, end));
      Consume(lf + 1);
      return line;
    }
    // At this point no whole line is buffered, so a closed connection raises even with a partial
    // line pending.
    CheckForDisconnect(true, true);
    int wait = -1;
    if (deadline) {
      wait = RemainingMs(*deadline);
      // An explicit 0 takes what has arrived once; otherwise a spent
      // deadline ends the read.
      if (wait == 0 && (waited || timeout_ms != 0)) {
        read_ln_timed_out_ = true;
        return {};
      }
    }
    waited = true;
    // A result of 0 means the peer ended the connection. On the next pass, if no LF has arrived,
    // the check above raises instead of waiting again.
    if (FillInputBuffer(true, wait, false) == -1) {
      read_ln_timed_out_ = true;
      return {};
    }
  }
}

std::string TIdIOHandler::ReadLnWait(int fail_count) {
  for (int attempt = 0; attempt < fail_count; ++attempt) {
    const std::string line = ReadLn();
    const std::string_view trimmed = TrimControls(line);
    if (!trimmed.empty()) return std::string(trimmed);
    // On a time-out ReadLn returns an empty line, so only the flag tells a time-out apart from a
    // blank line. Each blank line counts as one attempt.
    if (read_ln_timed_out_) throw EIdReadTimeout(kReadTimeoutMessage);
  }
  throw EIdReadLnWaitMaxAttemptsExceeded(kMaxAttemptsExceededMessage);
}

void TIdIOHandler::StartReadDeadline() {
  // A read time-out of 0 or -1 means no deadline at all.
  if (read_timeout_ > 0) {
    read_deadline_ = Clock::now() + std::chrono::milliseconds(read_timeout_);
  } else {
    read_deadline_.reset();
  }
}

std::string TIdIOHandler::TakeInput(size_t max_count) {
  const std::string_view buffer = InputBuffer();
  std::string bytes(buffer.substr(0, max_count));
  Consume(bytes.size());
  return bytes;
}

int TIdIOHandler::FillInputBuffer(bool raise_if_disconnected, int timeout_ms,
                                  bool raise_on_timeout) {
  int wait = timeout_ms;
  // A negative wait means the read time-out, with 0 or -1 there meaning no limit. An explicit 0 is
  // kept as a poll.
  if (timeout_ms < 0) wait = read_timeout_ > 0 ? read_timeout_ : -1;
  CheckForDisconnect(raise_if_disconnected, false);
  if (!HasSocket()) {
    if (raise_if_disconnected) throw EIdNotConnected(kNotConnectedMessage);
    return 0;
  }
  if (!WaitReadable(wait)) {
    if (raise_on_timeout) throw EIdReadTimeout(kReadTimeoutMessage);
    return -1;
  }
  ptrdiff_t count = 0;
  if (!opened_) {
    if (raise_if_disconnected) throw EIdNotConnected(kNotConnectedMessage);
  } else if (!HasSocket()) {
    if (raise_if_disconnected) throw EIdClosedSocket(kClosedSocketMessage);
  } else {
    // Consumed bytes are erased only here, once per receive, rather than once per line read.
    if (input_start_ > 0) {
      input_buffer_.erase(0, input_start_);
      input_start_ = 0;
    }
    // One receive may still wait inside (a TLS record in pieces): it ends
    // by the deadline in force, else within this wait or the read time-out.
    const int bound = wait > 0 ? wait : read_timeout_;
    receive_deadline_ = read_deadline_;
    if (!receive_deadline_ && bound > 0) {
      receive_deadline_ = Clock::now() + std::chrono::milliseconds(bound);
    }
    const size_t old_size = input_buffer_.size();
    input_buffer_.resize(old_size + kRecvBufferSize);
    int error = 0;
    count = RecvRaw(input_buffer_.data() + old_size, kRecvBufferSize, &error);
    // Shrinks the buffer to what actually arrived; on an error it returns to the old size.
    input_buffer_.resize(old_size + (count > 0 ? static_cast<size_t>(count) : 0));
    if (count < 0) {
      if (HandleRecvError(error, raise_if_disconnected, raise_on_timeout) < 0) {
        return -1;
      }
      count = 0;
    } else if (count == 0) {
      closed_gracefully_ = true;
    }
  }
  CheckForDisconnect(raise_if_disconnected, false);
  // Nothing received means the connection has ended (or is not usable), so
  // waiting again could only spin.
  return static_cast<int>(count);
}

int TIdIOHandler::HandleRecvError(int code, bool raise_if_disconnected,
                                  bool raise_on_timeout) {
  if (code == kSocketTimedOut) {
    if (raise_on_timeout) throw EIdReadTimeout(kReadTimeoutMessage);
    return -1;
  }
  if (!IsConnectionEnded(code)) RaiseSocketError(code);
  closed_gracefully_ = true;
  Close();
  // With unread input still left, no error is raised, so the caller can read that input first.
  if (raise_if_disconnected && InputBuffer().empty()) RaiseSocketError(code);
  return 0;
}

void TIdIOHandler::CheckForDisconnect(bool raise_if_disconnected,
                                      bool ignore_buffer) {
  bool disconnected = !HasSocket();
  if (closed_gracefully_) {
    if (HasSocket()) Close();
    disconnected = true;
  }
  if (disconnected && raise_if_disconnected &&
      (ignore_buffer || InputBuffer().empty())) {
    throw EIdConnClosedGracefully(kConnClosedGracefullyMessage);
  }
}

bool TIdIOHandler::Connected() {
  // A 0 ms poll that never raises, so a close by the peer is noticed before the answer below.
  FillInputBuffer(false, 0, false);
  CheckForDisconnect(false, false);
  return !InputBuffer().empty() ||
         (HasSocket() && opened_ && !closed_gracefully_);
}

void TIdIOHandler::Consume(size_t count) {
  input_start_ += count;
  // Once every byte is consumed, the storage is reset so it does not keep growing.
  if (input_start_ >= input_buffer_.size()) {
    input_buffer_.clear();
    input_start_ = 0;
  }
}

}  // namespace brindleport
