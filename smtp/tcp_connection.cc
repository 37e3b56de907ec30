/*
 * Carries the command exchange between a client and its transport. WriteCmd puts one line on the
 * attached transport and shows it to the dialogue sink. GetInternalResponse reads lines until
 * LastCmdResult's end marker and parses them, and CheckResponse compares the numeric code with the
 * accepted codes, raising LastCmdResult's reply error otherwise. The transport is held as a plain
 * pointer, and managed_io_handler_ also owns it when this connection made it; DetachIOHandler
 * clears both, and IOHandlerReleased forgets a transport released elsewhere. TIdCommandGroup opens
 * a write buffer on the transport, so lines written meanwhile leave in one write at Send.
 */
#include "smtp/tcp_connection.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace brindleport {

TIdTCPConnection::TIdTCPConnection()
    : TIdTCPConnection(std::make_unique<TIdReplyRFC>(),
                       std::make_unique<TIdReplyRFC>()) {}

TIdTCPConnection::TIdTCPConnection(std::unique_ptr<TIdReply> last_cmd_result,
                                   std::unique_ptr<TIdReply> greeting)
    : last_cmd_result_(std::move(last_cmd_result)),
      greeting_(std::move(greeting)) {}

TIdTCPConnection::~TIdTCPConnection() {
  // An open session is cut at the transport; no command goes out.
  if (io_handler_ != nullptr) io_handler_->Close();
  // Detaching tells the transport to drop this client and destroys a managed transport.
  DetachIOHandler();
}

void TIdTCPConnection::SetIOHandler(TIdIOHandlerStack* handler) {
  if (handler != io_handler_) {
    // Detaching first releases any managed transport before the new pointer is recorded.
    DetachIOHandler();
    if (handler != nullptr) handler->AttachClient(this);
    io_handler_ = handler;
  }
  // Runs even when the same transport is set again.
  IOHandlerAttached();
}

void TIdTCPConnection::DetachIOHandler() {
  if (io_handler_ == nullptr) return;
  io_handler_->DetachClient();
  io_handler_ = nullptr;
  managed_io_handler_.reset();
}

void TIdTCPConnection::AttachManagedIOHandler(
    std::unique_ptr<TIdIOHandlerStack> handler) {
  // Attaches before taking ownership because SetIOHandler detaches, and detaching resets
  // managed_io_handler_, which would destroy the new transport if it were stored first.
  SetIOHandler(handler.get());
  managed_io_handler_ = std::move(handler);
}

void TIdTCPConnection::ReleaseManagedIOHandler() {
  if (managed_io_handler_ != nullptr) SetIOHandler(nullptr);
}

void TIdTCPConnection::IOHandlerReleased(TIdIOHandler* handler) noexcept {
  // A transport other than the current one is ignored.
  if (handler != io_handler_) return;
  io_handler_ = nullptr;
  // Released by someone else: it must not be released a second time.
  if (managed_io_handler_.get() == handler) (void)managed_io_handler_.release();
}

void TIdTCPConnection::RequireIOHandler() const {
  if (io_handler_ == nullptr) throw EIdNotConnected(kNotConnectedMessage);
}

int16_t TIdTCPConnection::SendCmd(std::string_view out, int16_t response) {
  // A negative code becomes an empty list, which accepts every reply; for example, SendCmd("QUIT",
  // 221) checks the reply against the single code 221.
  if (response < 0) return SendCmd(out, std::span<const int16_t>());
  return SendCmd(out, std::span<const int16_t>(&response, 1));
}

int16_t TIdTCPConnection::SendCmd(std::string_view out,
                                  std::initializer_list<int16_t> responses) {
  return SendCmd(out, std::span<const int16_t>(responses.begin(), responses.size()));
}

int16_t TIdTCPConnection::SendCmd(std::string_view out,
                                  std::span<const int16_t> responses) {
  WriteCmd(out);
  return GetResponse(responses);
}

void TIdTCPConnection::WriteCmd(std::string_view out, CommandText text) {
  RequireIOHandler();
  // The UTF-8 path adds CR LF itself and writes the bytes unchanged. The 7-bit path lets WriteLn
  // convert the line and end it, and shows the same 7-bit form so that the transcript matches what
  // was sent.
  if (text == CommandText::kUtf8) {
    std::string line(out);
    line += "\r\n";
    io_handler_->Write(line);
    ShowSent(out);
  } else {
    io_handler_->WriteLn(out);
    ShowSent(EncodeAscii7(out));
  }
}

int16_t TIdTCPConnection::SendCmdUtf8(std::string_view out,
                                      std::initializer_list<int16_t> responses) {
  WriteCmd(out, CommandText::kUtf8);
  return GetResponse(std::span<const int16_t>(responses.begin(), responses.size()));
}

void TIdTCPConnection::ShowSent(std::string_view out) {
  if (!dialogue_) return;
  if (!hide_sent_lines_) {
    dialogue_("-> " + ShowControlsAsQuestionMarks(out));
    return;
  }
  // "AUTH PLAIN <credentials>": the mechanism tells what was tried, the rest
  // is the secret.
  std::string shown = "-> ";
  // The search for a second space starts after "AUTH ". So "AUTH PLAIN abc" shows as "-> AUTH
  // PLAIN (hidden)", while "AUTH LOGIN" with nothing after the mechanism is shown whole.
  if (StartsWithIgnoringAsciiCase(out, "AUTH ")) {
    const size_t end = out.find(' ', 5);
    shown += ShowControlsAsQuestionMarks(out.substr(0, end));
    if (end != std::string_view::npos) shown += std::string(" ") + kHiddenLine;
  } else {
    shown += kHiddenLine;
  }
  dialogue_(shown);
}

void TIdTCPConnection::NoteDialogue(std::string_view note) {
  if (dialogue_) dialogue_("-- " + ShowControlsAsQuestionMarks(note));
}

int16_t TIdTCPConnection::GetResponse(int16_t allowed_response) {
  if (allowed_response < 0) return GetResponse(std::span<const int16_t>());
  return GetResponse(std::span<const int16_t>(&allowed_response, 1));
}

int16_t TIdTCPConnection::GetResponse(
    std::initializer_list<int16_t> allowed_responses) {
  return GetResponse(std::span<const int16_t>(allowed_responses.begin(),
                                              allowed_responses.size()));
}

int16_t TIdTCPConnection::GetResponse(
    std::span<const int16_t> allowed_responses) {
  GetInternalResponse();
  // A checked code is 100..999, or 0 when the code is blank, so the cast to int16_t keeps its
  // value.
  return CheckResponse(static_cast<int16_t>(last_cmd_result_->NumericCode()),
                       allowed_responses);
}

namespace {

// Holds the transport's read deadline for one reply.
class ReplyDeadline {
 public:
  // Starts the deadline on construction and ends it in the destructor, so the deadline also ends
  // when a read or the parse throws.
  explicit ReplyDeadline(TIdIOHandler* handler) : handler_(handler) {
    handler_->StartReadDeadline();
  }
  ~ReplyDeadline() { handler_->EndReadDeadline(); }
  ReplyDeadline(const ReplyDeadline&) = delete;
  ReplyDeadline& operator=(const ReplyDeadline&) = delete;

 private:
  TIdIOHandler* handler_;
};

}  // namespace

void TIdTCPConnection::GetInternalResponse() {
  RequireIOHandler();
  // The read time-out in force bounds the whole reply: a server that sends
  // one byte, or one blank line, just inside each wait cannot stretch it.
  const ReplyDeadline deadline(io_handler_);
  std::vector<std::string> lines;
  for (;;) {
    // No real reply comes near this; without a bound, a peer that streams
    // continuation or blank lines would hold the client forever, each line
    // arriving within the read time-out.
    if (lines.size() == kMaxReplyLines) {
      throw EIdReadLnWaitMaxAttemptsExceeded(kMaxAttemptsExceededMessage);
    }
    lines.push_back(io_handler_->ReadLnWait(kMaxReplyLines));
    if (dialogue_) dialogue_("<- " + ShowControlsAsQuestionMarks(lines.back()));
    // For TIdReplyRFC, "250-SIZE" keeps the loop reading, while "250 OK" or a line of fewer than
    // four characters ends the reply.
    if (last_cmd_result_->IsEndMarker(lines.back())) break;
  }
  // Only a complete reply reaches the parser, so when the loop throws, LastCmdResult still holds
  // the previous reply.
  last_cmd_result_->SetFormattedReply(lines);
}

int16_t TIdTCPConnection::CheckResponse(
    int16_t response, std::span<const int16_t> allowed_responses) {
  if (allowed_responses.empty()) return response;
  for (int16_t allowed : allowed_responses) {
    if (allowed == response) return response;
  }
  // RaiseExceptionForLastCmdResult never returns, so no value is needed after it.
  RaiseExceptionForLastCmdResult();
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() const {
  last_cmd_result_->RaiseReplyError();
  std::terminate();  // not reached: RaiseReplyError always throws
}

bool TIdTCPConnection::Connected() {
  return io_handler_ != nullptr && io_handler_->Connected();
}

void TIdTCPConnection::Disconnect(bool notify_peer) {
  if (notify_peer) {
    // The session ends either way; a failed goodbye is no failure.
    try {
      if (Connected()) DisconnectNotifyPeer();
    } catch (...) {
    }
  }
  // Only an open transport is closed, and it stays attached afterwards.
  if (io_handler_ != nullptr && io_handler_->Opened()) io_handler_->Close();
}

TIdCommandGroup::TIdCommandGroup(TIdTCPConnection& connection)
    : io_handler_(connection.IOHandler()) {
  if (io_handler_ == nullptr) throw EIdNotConnected(kNotConnectedMessage);
  // Lines written from here on wait in the transport's buffer until Send writes them or the
  // destructor cancels them.
  io_handler_->WriteBufferOpen();
}

TIdCommandGroup::~TIdCommandGroup() {
  // Only a group that was never sent cancels its buffer.
  if (io_handler_ != nullptr) io_handler_->WriteBufferCancel();
}

void TIdCommandGroup::Send() {
  TIdIOHandlerStack* handler = io_handler_;
  // Cleared before the write, so the destructor does not cancel the buffer even when
  // WriteBufferClose throws.
  io_handler_ = nullptr;
  handler->WriteBufferClose();
}

}  // namespace brindleport
