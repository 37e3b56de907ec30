/*
 * Runs the client side of one SMTP session on top of TIdTCPConnection, with TIdReplySMTP parsing
 * both the command replies and the greeting. Setters keep the host, port, time-outs and socket
 * settings in fields and push them into an attached transport, and CopySettingsToIOHandler pushes
 * them all again on attach and at Connect. Connect opens the transport, reads the 220 greeting and
 * sends EHLO or HELO. In the explicit TLS modes it then calls StartTLS, which greets again after
 * the handshake. The TLS mode, EHLO and pipelining settings are kept in step with each other.
 */
#include "smtp/smtp_client.h"

#include <memory>
#include <optional>

#include "platform/socket.h"
#include "transport/ssl_io_handler_base.h"

namespace brindleport {
namespace {

// Returns null both when there is no transport and when the transport is not a TLS one, and every
// TLS step below branches on that.
TIdSSLIOHandlerSocketBase* AsTLS(TIdIOHandlerStack* handler) {
  return dynamic_cast<TIdSSLIOHandlerSocketBase*>(handler);
}

}  // namespace

TIdSMTP::TIdSMTP()
    : TIdTCPConnection(std::make_unique<TIdReplySMTP>(),
                       std::make_unique<TIdReplySMTP>()) {}

void TIdSMTP::SetHost(std::string host) {
  host_ = std::move(host);
  if (IOHandler() != nullptr) IOHandler()->SetHost(host_);
}

void TIdSMTP::SetPort(uint16_t port) {
  port_ = port;
  if (IOHandler() != nullptr) IOHandler()->SetPort(port_);
}

void TIdSMTP::SetConnectTimeout(int ms) {
  connect_timeout_ = ms;
  if (IOHandler() != nullptr) IOHandler()->SetConnectTimeout(ms);
}

void TIdSMTP::SetReadTimeout(int ms) {
  read_timeout_ = ms;
  if (IOHandler() != nullptr) IOHandler()->SetReadTimeout(ms);
}

// Needs an attached transport because it dereferences IOHandler without a check, so each caller
// tests for one or attaches one first.
void TIdSMTP::CopySettingsToIOHandler() {
  TIdIOHandlerStack* handler = IOHandler();
  handler->SetPort(port_);
  handler->SetHost(host_);
  handler->SetConnectTimeout(connect_timeout_);
  handler->SetReadTimeout(read_timeout_);
  handler->MutableSocketSettings() = socket_settings_;
}

void TIdSMTP::IOHandlerAttached() {
  if (IOHandler() != nullptr) CopySettingsToIOHandler();
  // A transport without TLS, or no transport at all, cannot carry a TLS mode, so the mode falls
  // back to utNoTLSSupport through SetUseTLS and its checks.
  if (AsTLS(IOHandler()) == nullptr && use_tls_ != utNoTLSSupport) {
    SetUseTLS(utNoTLSSupport);
  }
}

void TIdSMTP::SetUseTLS(TIdUseTLS mode) {
  if (Connected()) {
    throw EIdTLSClientCanNotSetWhileConnected(kCanNotSetWhileConnectedMessage);
  }
  if (mode != utNoTLSSupport && AsTLS(IOHandler()) == nullptr) {
    throw EIdTLSClientSSLIOHandlerRequred(kSSLIOHandlerRequiredMessage);
  }
  // Both checks above run even when the mode is unchanged. Only the standard ports move: port 25
  // with implicit TLS becomes 465, port 465 with any other mode becomes 25, and a port such as 587
  // stays as set.
  if (mode == use_tls_) return;
  if (mode == utUseImplicitTLS) {
    if (port_ == kRegularProtPort) SetPort(kImplicitTLSProtPort);
  } else if (port_ == kImplicitTLSProtPort) {
    SetPort(kRegularProtPort);
  }
  use_tls_ = mode;
  // STARTTLS is looked up among the EHLO keywords, so the explicit modes switch EHLO on.
  if (mode == utUseRequireTLS || mode == utUseExplicitTLS) use_ehlo_ = true;
}

void TIdSMTP::SetUseEhlo(bool use_ehlo) {
  use_ehlo_ = use_ehlo;
  // Without EHLO there are no keywords that could offer STARTTLS or PIPELINING, so the explicit
  // modes drop to no TLS and pipelining is switched off.
  if (!use_ehlo && (use_tls_ == utUseRequireTLS || use_tls_ == utUseExplicitTLS)) {
    SetUseTLS(utNoTLSSupport);
    pipe_line_ = false;
  }
}

void TIdSMTP::SetPipeLine(bool pipe_line) {
  pipe_line_ = pipe_line;
  // PIPELINING is also learned only from the EHLO reply.
  if (pipe_line) use_ehlo_ = true;
}

bool TIdSMTP::SupportsTLS() const {
  return EhloKeyword(capabilities_, "STARTTLS").has_value();
}

bool TIdSMTP::SupportsPipelining() const {
  return EhloKeyword(capabilities_, "PIPELINING").has_value();
}

void TIdSMTP::Connect() {
  if (TIdSSLIOHandlerSocketBase* tls = AsTLS(IOHandler())) {
    // Implicit TLS encrypts from the first byte; the explicit modes start
    // in the clear.
    tls->SetPassThrough(use_tls_ != utUseImplicitTLS);
  }
  if (Connected()) throw EIdAlreadyConnected(kAlreadyConnectedMessage);
  if (host_.empty()) throw EIdHostRequired(kHostRequiredMessage);
  if (port_ == 0) throw EIdPortRequired(kPortRequiredMessage);
  if (IOHandler() == nullptr) {
    AttachManagedIOHandler(std::make_unique<TIdIOHandlerStack>());
  }
  TIdIOHandlerStack* handler = IOHandler();
  try {
    // The destination goes in first so that the host and port written by CopySettingsToIOHandler
    // overwrite what it set.
    if (!destination_.empty()) handler->SetDestination(destination_);
    CopySettingsToIOHandler();
    handler->Open();
    if (use_tls_ == utUseImplicitTLS) NoteTlsSession();
  } catch (...) {
    // The next Connect starts from a fresh transport of its own.
    handler->Close();
    // Only a transport made here is released; a transport attached from outside stays attached,
    // though closed.
    ReleaseManagedIOHandler();
    throw;
  }
  try {
    negotiating_tls_ = false;
    GetResponse(220);
    // The greeting must be copied before GreetServer runs, because the EHLO reply replaces
    // LastCmdResult.
    KeepGreeting();
    GreetServer();
    if (use_tls_ == utUseRequireTLS || use_tls_ == utUseExplicitTLS) StartTLS();
  } catch (...) {
    // Disconnect(false) closes the transport without sending QUIT.
    Disconnect(false);
    throw;
  }
}

// Rebuilds the received lines from LastCmdResult so that Greeting parses them itself. For example,
// code 220 with the text lines "a" and "b" gives "220-a" and "220 b", and a reply with no text
// becomes the bare code.
void TIdSMTP::KeepGreeting() {
  std::vector<std::string> lines;
  const TIdReply& reply = LastCmdResult();
  for (size_t i = 0; i < reply.Text().size(); ++i) {
    lines.push_back(reply.Code() + (i + 1 < reply.Text().size() ? "-" : " ") + reply.Text()[i]);
  }
  if (lines.empty()) lines.push_back(reply.Code());
  Greeting().SetFormattedReply(lines);
}

void TIdSMTP::GreetServer() {
  capabilities_.clear();
  const std::string name = helo_name_.empty() ? LocalHostName() : helo_name_;
  // EHLO accepts any reply code. Anything other than 250 falls back to HELO, which must get 250 or
  // the reply error is raised.
  if (use_ehlo_ && SendCmd("EHLO " + name) == 250) {
    capabilities_ = LastCmdResult().Text();
    // The first line is the server's name, not a keyword.
    if (!capabilities_.empty()) capabilities_.erase(capabilities_.begin());
    return;
  }
  SendCmd("HELO " + name, 250);
}

void TIdSMTP::StartTLS() {
  if (!SupportsTLS()) {
    // Required TLS never falls back: the login and the message would go out
    // in the clear.
    if (use_tls_ == utUseRequireTLS) {
      throw EIdTLSClientStartTLSNotOffered(kStartTLSNotOfferedMessage);
    }
    return;
  }
  TIdSSLIOHandlerSocketBase* tls = AsTLS(IOHandler());
  if (tls == nullptr) throw EIdTLSClientSSLIOHandlerRequred(kSSLIOHandlerRequiredMessage);
  // Set before STARTTLS goes out and left set if the command or the handshake throws, so
  // NegotiatingTLS can tell afterwards that the failure ended the upgrade.
  negotiating_tls_ = true;
  SendCmd("STARTTLS", 220);
  // Bytes that came in the clear after the 220 were never protected: a
  // man in the middle could have put a reply there for a later command.
  tls->DiscardInputBuffer();
  tls->SetPassThrough(false);
  negotiating_tls_ = false;
  NoteTlsSession();
  // The keywords learned in the clear are replaced by those of the greeting sent over TLS.
  GreetServer();
}

void TIdSMTP::NoteTlsSession() {
  const TIdSSLIOHandlerSocketBase* tls = AsTLS(IOHandler());
  if (tls == nullptr) return;
  if (const std::optional<TlsSessionInfo> info = tls->SessionInfo()) {
    NoteDialogue("TLS " + info->version + " " + info->cipher);
  }
}

// Any reply other than 221 raises the reply error, which Disconnect(true) drops.
void TIdSMTP::DisconnectNotifyPeer() { SendCmd("QUIT", 221); }

}  // namespace brindleport
