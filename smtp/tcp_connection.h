// TIdTCPConnection: the command exchange. It writes one command line through
// its transport, reads the lines of the reply, parses them into
// LastCmdResult and raises the reply error when the code is not accepted.
//
// Owns: its reply objects and, when it made the transport itself, the
// transport (ManagedIOHandler). A transport attached from outside stays its
// owner's; releasing it tells this connection, which then forgets it.
// Throws: EIdNotConnected without a transport, the reply errors, and the
// transport's failures unchanged.
#ifndef BRINDLEPORT_SMTP_TCP_CONNECTION_H_
#define BRINDLEPORT_SMTP_TCP_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "smtp/reply.h"
#include "transport/io_handler_stack.h"

namespace brindleport {

class TIdTCPConnection : private TIdIOHandlerClient {
 public:
  // A plain connection parses TIdReplyRFC replies.
  TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;
  // Closes and detaches the transport (releasing a managed one). Sends no
  // command.
  virtual ~TIdTCPConnection();

  TIdIOHandlerStack* IOHandler() const { return io_handler_; }
  bool ManagedIOHandler() const { return managed_io_handler_ != nullptr; }
  // Attaches `handler` (not owned; may be null), releasing a managed one.
  void SetIOHandler(TIdIOHandlerStack* handler);

  TIdReply& LastCmdResult() { return *last_cmd_result_; }
  const TIdReply& LastCmdResult() const { return *last_cmd_result_; }
  TIdReply& Greeting() { return *greeting_; }
  const TIdReply& Greeting() const { return *greeting_; }

  // Sends `out` and reads the reply. A negative `response` or an empty list
  // accepts every code. Returns the reply's numeric code.
  int16_t SendCmd(std::string_view out, int16_t response = -1);
  int16_t SendCmd(std::string_view out,
                  std::initializer_list<int16_t> responses);
  int16_t SendCmd(std::string_view out, std::span<const int16_t> responses);
  // How a command line goes out: its 7-bit form (every character above
  // U+007F as "?"), or its UTF-8 bytes, for envelope commands to a server
  // that offered SMTPUTF8.
  enum class CommandText { kAscii7, kUtf8 };
  // Writes one command line without reading its reply; inside a
  // TIdCommandGroup it waits for the group's write. Every command line goes
  // out here, and is shown to the dialogue sink here.
  void WriteCmd(std::string_view out, CommandText text = CommandText::kAscii7);
  // SendCmd with the line's UTF-8 bytes.
  int16_t SendCmdUtf8(std::string_view out, std::initializer_list<int16_t> responses);

  // Reads one reply without sending anything.
  int16_t GetResponse(int16_t allowed_response = -1);
  int16_t GetResponse(std::initializer_list<int16_t> allowed_responses);
  int16_t GetResponse(std::span<const int16_t> allowed_responses);
  // Reads the lines of one reply into LastCmdResult; no check. A reply of
  // more than kMaxReplyLines lines, or as many blank lines in a row, raises
  // EIdReadLnWaitMaxAttemptsExceeded.
  void GetInternalResponse();
  static constexpr size_t kMaxReplyLines = 1000;
  // Returns `response` when the list is empty or holds it; otherwise raises
  // the reply error of LastCmdResult.
  int16_t CheckResponse(int16_t response,
                        std::span<const int16_t> allowed_responses);
  [[noreturn]] void RaiseExceptionForLastCmdResult() const;

  // Receives the dialogue for a transcript, one line at a time without its
  // line end: "-> " and a line sent, "<- " and a reply line, "-- " and a
  // note. Nothing is shown while it is empty.
  using DialogueSink = std::function<void(const std::string&)>;
  void SetDialogueSink(DialogueSink sink) { dialogue_ = std::move(sink); }
  // While set, the lines sent are shown as kHiddenLine (an AUTH command keeps
  // its mechanism name): they carry login secrets.
  void SetHideSentLines(bool hide) { hide_sent_lines_ = hide; }
  static constexpr char kHiddenLine[] = "(hidden)";
  // Passes `note` to the dialogue sink, prefixed "-- ".
  void NoteDialogue(std::string_view note);

  // A transport is attached and answers connected.
  bool Connected();
  // Optionally notifies the peer (dropping every failure of that), then
  // closes an open transport. The transport stays attached.
  virtual void Disconnect(bool notify_peer = true);
  // Tells the peer the session ends; nothing in the plain connection.
  virtual void DisconnectNotifyPeer() {}

 protected:
  // For subclasses that parse another reply class.
  TIdTCPConnection(std::unique_ptr<TIdReply> last_cmd_result,
                   std::unique_ptr<TIdReply> greeting);

  void RequireIOHandler() const;
  // Takes ownership of a transport this connection made; attaches it.
  void AttachManagedIOHandler(std::unique_ptr<TIdIOHandlerStack> handler);
  // Detaches and releases a managed transport; nothing otherwise.
  void ReleaseManagedIOHandler();
  // Called by SetIOHandler after attaching (also when the transport did not
  // change), for settings that follow the transport.
  virtual void IOHandlerAttached() {}

 private:
  void IOHandlerReleased(TIdIOHandler* handler) noexcept override;
  void DetachIOHandler();
  // Shows a command line (as it went out) to the dialogue sink.
  void ShowSent(std::string_view out);

  std::unique_ptr<TIdReply> last_cmd_result_;
  std::unique_ptr<TIdReply> greeting_;
  TIdIOHandlerStack* io_handler_ = nullptr;
  std::unique_ptr<TIdIOHandlerStack> managed_io_handler_;
  DialogueSink dialogue_;
  bool hide_sent_lines_ = false;
};

// A group of pipelined commands (RFC 2920): the lines written with WriteCmd
// (and any raw data written) while the group is open go out together at
// Send, in one write; the caller then reads their replies in order with
// GetResponse. A group destroyed before Send drops what it collected.
// Throws from Send: the transport's write failures.
class TIdCommandGroup {
 public:
  // Opens the group on the connection's transport (EIdNotConnected without
  // one).
  explicit TIdCommandGroup(TIdTCPConnection& connection);
  ~TIdCommandGroup();
  TIdCommandGroup(const TIdCommandGroup&) = delete;
  TIdCommandGroup& operator=(const TIdCommandGroup&) = delete;

  void Send();

 private:
  TIdIOHandlerStack* io_handler_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_SMTP_TCP_CONNECTION_H_
