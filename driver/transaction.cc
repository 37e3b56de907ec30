#include "driver/transaction.h"

#include <algorithm>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>
#include <utility>

#include "base/text.h"
#include "driver/login.h"
#include "driver/run.h"
#include "driver/wire_envelope.h"
#include "oauth/oauth_exceptions.h"
#include "platform/socket.h"
#include "smtp/ehlo_keyword.h"
#include "smtp/reply.h"
#include "transport/io_handler.h"
#include "transport/socket_error.h"
#include "transport/tls/ssl_io_handler_socket_openssl.h"

namespace brindleport {

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and hyphens, starting and ending with a letter or digit.
bool IsLdhString(std::string_view text) {
  return !text.empty() && IsLetterOrDigit(text.front()) && IsLetterOrDigit(text.back()) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return IsLetterOrDigit(c) || c == '-'; });
}

// Labels of 1 to 63 bytes, each an LDH string, joined by single dots.
bool IsDomainName(std::string_view name) {
  constexpr size_t kMaxLabelLength = 63;
  for (;;) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.size() > kMaxLabelLength || !IsLdhString(label)) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// Four decimal numbers of 0 to 255, one to three digits each.
bool IsIPv4Literal(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

// RFC 5321's dcontent: printable ASCII but "[", "\" and "]".
bool IsAddressLiteralByte(char c) {
  return c >= 33 && c <= 126 && c != '[' && c != '\\' && c != ']';
}

// What stands between the brackets of an address literal: an IPv4 address,
// "IPv6:" and an IPv6 address, or a tag, ":" and text.
bool IsAddressLiteralContent(std::string_view inside) {
  if (IsIPv4Literal(inside)) return true;
  const size_t colon = inside.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view tag = inside.substr(0, colon);
  const std::string_view content = inside.substr(colon + 1);
  if (EqualsIgnoringAsciiCase(tag, "IPv6")) return !CanonicalIPv6(content).empty();
  return IsLdhString(tag) && !content.empty() &&
         std::all_of(content.begin(), content.end(), IsAddressLiteralByte);
}

// "[::1]" is how an IPv6 address is written beside a port; the brackets are
// not part of the address that is looked up and matched against a
// certificate.
std::string WithoutAddressBrackets(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inside = host.substr(1, host.size() - 2);
    if (!CanonicalIPv6(inside).empty()) return inside;
  }
  return host;
}

}  // namespace

bool IsValidHeloName(std::string_view name) {
  constexpr size_t kMaxLength = 255;
  if (name.empty() || name.size() > kMaxLength) return false;
  if (name.front() == '[') {
    return name.size() >= 3 && name.back() == ']' &&
           IsAddressLiteralContent(name.substr(1, name.size() - 2));
  }
  return IsDomainName(name);
}

void ConfigureMailClient(const SubmissionSettings& settings, int timeout_ms,
                         TIdSMTP* client,
                         TIdSSLIOHandlerSocketBase* tls_handler) {
  // The name goes out inside a command line: anything else could add to it.
  if (!settings.helo_name.empty() && !IsValidHeloName(settings.helo_name)) {
    throw EIdInvalidHeloName(kInvalidHeloNameMessage);
  }
  client->SetConnectTimeout(timeout_ms);
  client->SetReadTimeout(timeout_ms);
  client->SetHost(WithoutAddressBrackets(settings.smtp_server));
  client->SetPort(settings.smtp_port);
  client->SetHeloName(settings.helo_name.empty() ? kSubmissionHeloName : settings.helo_name);
  client->SetPipeLine(settings.pipelining != 0);
  if (settings.use_ssltls != 1) {
    if (settings.use_starttls == 1) {
      client->SetIOHandler(tls_handler);
      client->SetUseTLS(utUseRequireTLS);
      // The mode change turns 465 into 25; STARTTLS keeps the port as set.
      client->SetPort(settings.smtp_port);
    }
    return;
  }
  tls_handler->SetHost(client->Host());
  tls_handler->SetPort(client->Port());
  tls_handler->SetDestination(tls_handler->Host() + ":" +
                              std::to_string(tls_handler->Port()));
  client->SetIOHandler(tls_handler);
  client->SetUseTLS(utUseImplicitTLS);
}

SmtpMailTransaction::SmtpMailTransaction(int timeout_ms, int final_reply_timeout_ms,
                                         AccessTokenSource* tokens)
    : timeout_ms_(timeout_ms),
      final_reply_timeout_ms_(final_reply_timeout_ms),
      tokens_(tokens),
      mail_client_(std::make_unique<TIdSMTP>()),
      tls_handler_(std::make_unique<TIdSSLIOHandlerSocketOpenSSL>()) {}

SmtpMailTransaction::~SmtpMailTransaction() { Release(); }

void SmtpMailTransaction::ShowDialogue(LineSink show) {
  if (mail_client_ != nullptr) mail_client_->SetDialogueSink(std::move(show));
}

void SmtpMailTransaction::Release() noexcept {
  // Last chance to see where a failed session stopped: a failure during the
  // STARTTLS upgrade is a TLS failure, not one of the greeting.
  if (step_ == Step::kConnect && mail_client_ != nullptr && mail_client_->NegotiatingTLS()) {
    step_ = Step::kStartTLS;
  }
  // The transport first: it tells the client, which then touches nothing of
  // it. Whichever carries an open connection closes it, sending nothing.
  tls_handler_.reset();
  mail_client_.reset();
}

void SmtpMailTransaction::Prepare() {
  if (mail_client_ == nullptr) mail_client_ = std::make_unique<TIdSMTP>();
  if (tls_handler_ == nullptr) tls_handler_ = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
}

void SmtpMailTransaction::Submit(const SubmissionSettings& settings,
                                 const Envelope& envelope,
                                 const MessageStore& message) {
  Prepare();
  const ReleaseAtEnd release(this);
  TIdSMTP& client = *mail_client_;
  step_ = Step::kSetUp;
  ConfigureMailClient(settings, timeout_ms_, &client, tls_handler_.get());
  // Before any connection: a domain that has no A-labels cannot be sent.
  const WireEnvelope wire = ToWireEnvelope(envelope);

  // The token comes first: no SMTP connection waits on the token endpoint.
  std::string access_token;
  if (settings.auth == 1 && settings.auth_mechanism == AuthMechanism::kXoauth2) {
    access_token = AccessTokenFor(settings);
  }

  step_ = Step::kConnect;
  client.Connect();

  if (client.CanPipeline()) {
    SubmitPipelined(settings, access_token, wire, message);
  } else {
    SubmitLockStep(settings, access_token, wire, message);
  }
}

void SmtpMailTransaction::SubmitLockStep(const SubmissionSettings& settings,
                                         const std::string& access_token,
                                         const WireEnvelope& wire,
                                         const MessageStore& message) {
  TIdSMTP& client = *mail_client_;
  if (settings.auth == 1) {
    step_ = Step::kLogin;
    LogInAsConfigured(settings, access_token);
  }

  step_ = Step::kSender;
  const EnvelopeForm form = EnvelopeFormFor(wire);
  client.WriteCmd(MailFromCommand(wire, form.utf8, form.dsn), form.text);
  client.GetResponse(250);

  step_ = Step::kRecipient;
  for (const WireAddress& recipient : wire.recipients) {
    client.WriteCmd(RcptToCommand(wire, recipient, form.dsn), form.text);
    client.GetResponse({250, 251});
  }

  step_ = Step::kData;
  client.SendCmd("DATA", 354);

  step_ = Step::kMessage;
  WriteMessageData(message);
  AwaitMessageAccepted();

  step_ = Step::kReset;
  client.SendCmd("RSET", 250);

  QuitAndDisconnect();
}

void SmtpMailTransaction::SubmitPipelined(const SubmissionSettings& settings,
                                          const std::string& access_token,
                                          const WireEnvelope& wire,
                                          const MessageStore& message) {
  TIdSMTP& client = *mail_client_;
  // AUTH PLAIN carries its whole answer in its first line, so it may open
  // the envelope group; the other logins wait for their challenges first.
  std::string plain_login;
  if (settings.auth == 1) {
    step_ = Step::kLogin;
    if (ChooseAuthMechanism(settings.auth_mechanism, client.Capabilities()) ==
        AuthMechanism::kPlain) {
      plain_login = PlainLoginCommand(settings.auth_username, settings.auth_password);
    } else {
      LogInAsConfigured(settings, access_token);
    }
  }

  step_ = Step::kSender;
  const EnvelopeForm form = EnvelopeFormFor(wire);
  step_ = plain_login.empty() ? Step::kSender : Step::kLogin;
  {
    TIdCommandGroup group(client);
    if (!plain_login.empty()) {
      // The credentials: a transcript shows only the mechanism.
      client.SetHideSentLines(true);
      client.WriteCmd(plain_login);
      client.SetHideSentLines(false);
    }
    client.WriteCmd(MailFromCommand(wire, form.utf8, form.dsn), form.text);
    for (const WireAddress& recipient : wire.recipients) {
      client.WriteCmd(RcptToCommand(wire, recipient, form.dsn), form.text);
    }
    client.WriteCmd("DATA");
    group.Send();
  }
  // The replies in the order sent. The first refusal ends the run before
  // any message data goes out, even when the server went on and answered
  // DATA with 354: no recipient may receive a message whose envelope failed.
  if (!plain_login.empty()) client.GetResponse(235);
  step_ = Step::kSender;
  client.GetResponse(250);
  step_ = Step::kRecipient;
  for (size_t i = 0; i < wire.recipients.size(); ++i) client.GetResponse({250, 251});
  step_ = Step::kData;
  client.GetResponse(354);

  step_ = Step::kMessage;
  {
    TIdCommandGroup group(client);
    WriteMessageData(message);
    client.WriteCmd("RSET");
    client.WriteCmd("QUIT");
    group.Send();
  }
  AwaitMessageAccepted();
  step_ = Step::kReset;
  client.GetResponse(250);
  step_ = Step::kQuit;
  client.GetResponse(221);
  DisconnectAfterQuit();
}

SmtpMailTransaction::EnvelopeForm SmtpMailTransaction::EnvelopeFormFor(
    const WireEnvelope& wire) const {
  const std::vector<std::string>& capabilities = mail_client_->Capabilities();
  EnvelopeForm form;
  // A mailbox in Unicode goes out in UTF-8, which only a server that offers
  // SMTPUTF8 takes; to any other it would arrive as a different address.
  form.utf8 = wire.NeedsSmtpUtf8();
  if (form.utf8 && !EhloKeyword(capabilities, "SMTPUTF8")) wire.RequireAscii();
  form.text = form.utf8 ? TIdTCPConnection::CommandText::kUtf8
                        : TIdTCPConnection::CommandText::kAscii7;
  // Without DSN the server would refuse the parameters: the options then
  // change nothing.
  form.dsn = EhloKeyword(capabilities, "DSN").has_value();
  return form;
}

void SmtpMailTransaction::QuitAndDisconnect() {
  step_ = Step::kQuit;
  mail_client_->SendCmd("QUIT", 221);
  DisconnectAfterQuit();
}

void SmtpMailTransaction::DisconnectAfterQuit() {
  // The server usually closes after 221; a second QUIT goes out only when
  // it has not, and nothing it causes is raised.
  step_ = Step::kDisconnect;
  mail_client_->Disconnect(true);
  step_ = Step::kDone;
  // The session is over (the message on its way); a token the cache did not
  // take is still reported.
  if (tokens_ != nullptr) tokens_->RaiseSaveFailure();
}

void SmtpMailTransaction::LogInAsConfigured(const SubmissionSettings& settings,
                                            std::string access_token) {
  TIdSMTP& client = *mail_client_;
  const AuthMechanism mechanism =
      ChooseAuthMechanism(settings.auth_mechanism, client.Capabilities());
  if (mechanism == AuthMechanism::kXoauth2 && access_token.empty()) {
    access_token = AccessTokenFor(settings);
  }
  // Every line of the login carries the user name, the password or the
  // token: a transcript shows none of them.
  struct HiddenLines {
    explicit HiddenLines(TIdSMTP& client) : client_(client) { client_.SetHideSentLines(true); }
    ~HiddenLines() { client_.SetHideSentLines(false); }
    TIdSMTP& client_;
  } hidden(client);
  if (mechanism == AuthMechanism::kXoauth2) {
    LogInWithXoauth2(settings, access_token);
    return;
  }
  LogIn(client, mechanism, settings.auth_username, settings.auth_password);
}

std::string SmtpMailTransaction::AccessTokenFor(const SubmissionSettings& settings) {
  const Step step = step_;
  step_ = Step::kToken;
  if (tokens_ == nullptr) throw EIdOAuthException("OAuth is not available");
  std::string token = tokens_->AccessToken(settings.oauth);
  Xoauth2Command(settings.auth_username, token);
  step_ = step;
  return token;
}

void SmtpMailTransaction::LogInWithXoauth2(const SubmissionSettings& settings,
                                           const std::string& access_token) {
  if (TryXoauth2(settings.auth_username, access_token)) return;
  // The token may have been revoked or may have expired early: one fresh
  // token, one more try on the same connection.
  step_ = Step::kToken;
  const std::string replacement = tokens_->ReplacementToken(settings.oauth, access_token);
  Xoauth2Command(settings.auth_username, replacement);
  step_ = Step::kLogin;
  if (!TryXoauth2(settings.auth_username, replacement)) {
    mail_client_->RaiseExceptionForLastCmdResult();
  }
}

std::string Xoauth2Command(const std::string& mailbox, const std::string& access_token) {
  const std::string response =
      "user=" + mailbox + "\x01" + "auth=Bearer " + access_token + "\x01\x01";
  std::string command = "AUTH XOAUTH2 " + Base64Encode(response);
  // Servers may cut or refuse a longer line; nothing about such a token
  // would get better by trying.
  const size_t octets = command.size() + 2;
  if (octets > kMaxAuthLineOctets) {
    throw EIdOAuthInvalidResponse(std::string(kOAuthInvalidResponseMessage) + "\r\n" +
                                  "アクセス トークンが長すぎます (" +
                                  std::to_string(access_token.size()) +
                                  " バイト)。AUTH XOAUTH2 のコマンド行が " +
                                  std::to_string(octets) + " オクテットになり、上限の " +
                                  std::to_string(kMaxAuthLineOctets) + " オクテットを超えます。");
  }
  return command;
}

bool SmtpMailTransaction::TryXoauth2(const std::string& mailbox,
                                     const std::string& access_token) {
  TIdSMTP& client = *mail_client_;
  int16_t code = client.SendCmd(Xoauth2Command(mailbox, access_token));
  if (code == 235) return true;
  if (code == 334) {
    // The challenge carries the provider's error; an empty response ends
    // the exchange and brings the final reply.
    code = client.SendCmd("");
    if (code == 235) return true;
    return false;
  }
  // Anything but a refused token (an unknown mechanism, a temporary
  // failure) is not mended by another token.
  if (code != 535) client.RaiseExceptionForLastCmdResult();
  return false;
}

void SmtpMailTransaction::WriteMessageData(const MessageStore& message) {
  // The store holds the message in wire form already (lines ended by CR LF,
  // leading dots doubled); its pieces go out as they are, so the message is
  // never copied whole and 8-bit bytes arrive untouched.
  TIdIOHandler& io = *mail_client_->IOHandler();
  message.ForEachChunk([&io](std::string_view chunk) { io.Write(chunk); });
  // An empty line, then the line "." that ends the data.
  io.Write("\r\n.\r\n");
  mail_client_->NoteDialogue("message data: " + std::to_string(message.Size()) +
                             " bytes, then \".\"");
}

void SmtpMailTransaction::AwaitMessageAccepted() {
  // The long wait holds for this one reply only.
  mail_client_->SetReadTimeout(final_reply_timeout_ms_);
  mail_client_->GetResponse(250);
  mail_client_->SetReadTimeout(timeout_ms_);
}

namespace {

// The server's reply could not be understood: a reply code outside
// 100..999 (raised as the bare engine exception), an enhanced status class
// other than 2, 4 or 5, or a reply line over the length limit.
bool IsMalformedReply(const Exception& failure) {
  return typeid(failure) == typeid(EIdException) ||
         dynamic_cast<const EIdSMTPReply*>(&failure) != nullptr ||
         dynamic_cast<const EIdReadLnMaxLineLengthExceeded*>(&failure) !=
             nullptr ||
         dynamic_cast<const EIdReadLnWaitMaxAttemptsExceeded*>(&failure) !=
             nullptr;
}

// The connection could not be made or kept: refused, reset, closed, timed
// out.
bool IsConnectionFailure(const Exception& failure) {
  return dynamic_cast<const EIdSocketError*>(&failure) != nullptr ||
         dynamic_cast<const EIdConnClosedGracefully*>(&failure) != nullptr ||
         dynamic_cast<const EIdReadTimeout*>(&failure) != nullptr ||
         dynamic_cast<const EIdConnectTimeout*>(&failure) != nullptr ||
         dynamic_cast<const EIdConnectException*>(&failure) != nullptr ||
         dynamic_cast<const EIdClosedSocket*>(&failure) != nullptr ||
         dynamic_cast<const EIdNotConnected*>(&failure) != nullptr ||
         dynamic_cast<const EIdCouldNotBindSocket*>(&failure) != nullptr;
}

// Failures of the OAuth login's settings, token endpoint and token cache.
std::optional<int> OAuthExitStatus(const Exception& failure) {
  if (dynamic_cast<const EIdOAuthSettingsError*>(&failure) != nullptr) return kExitConfig;
  if (const auto* connect = dynamic_cast<const EIdOAuthConnectError*>(&failure)) {
    switch (connect->GetCause()) {
      case EIdOAuthConnectError::Cause::kHostNotFound: return kExitNoHost;
      case EIdOAuthConnectError::Cause::kTls: return kExitProtocol;
      case EIdOAuthConnectError::Cause::kUnreachable: return kExitUnavailable;
    }
  }
  if (dynamic_cast<const EIdOAuthError*>(&failure) != nullptr) return kExitNoPermission;
  if (dynamic_cast<const EIdOAuthInvalidResponse*>(&failure) != nullptr) return kExitProtocol;
  if (dynamic_cast<const EIdOAuthServerError*>(&failure) != nullptr ||
      dynamic_cast<const EIdOAuthCacheLockTimeout*>(&failure) != nullptr) {
    return kExitUnavailable;
  }
  return std::nullopt;
}

}  // namespace

int SmtpMailTransaction::ExitStatusFor(const Exception& failure) const {
  if (step_ >= Step::kReset) return kExitSuccess;
  if (const std::optional<int> status = OAuthExitStatus(failure)) return *status;
  // The token cache could not be written.
  if (step_ == Step::kToken && (dynamic_cast<const EFCreateError*>(&failure) != nullptr ||
                                dynamic_cast<const EWriteError*>(&failure) != nullptr)) {
    return kExitCantCreate;
  }
  // An address the server cannot be given as written.
  if (dynamic_cast<const EIdInvalidEnvelopeAddress*>(&failure) != nullptr ||
      dynamic_cast<const EIdSMTPUTF8NotOffered*>(&failure) != nullptr) {
    return kExitDataError;
  }
  if (dynamic_cast<const EIdHostRequired*>(&failure) != nullptr ||
      dynamic_cast<const EIdPortRequired*>(&failure) != nullptr ||
      dynamic_cast<const EIdInvalidHeloName*>(&failure) != nullptr) {
    return kExitConfig;
  }
  if (dynamic_cast<const EIdTLSClientStartTLSNotOffered*>(&failure) != nullptr) {
    return kExitProtocol;
  }
  if (const auto* reply = dynamic_cast<const EIdReplyRFCError*>(&failure)) {
    if (step_ == Step::kLogin) return kExitNoPermission;
    // A refused STARTTLS is a failed TLS set-up, like a failed handshake.
    if (step_ == Step::kStartTLS) return kExitProtocol;
    const bool permanent = reply->ErrorCode() >= 500 && reply->ErrorCode() <= 599;
    const bool envelope_or_data = step_ >= Step::kSender &&
                                  step_ <= Step::kMessage;
    return permanent && envelope_or_data ? kExitDataError : kExitUnavailable;
  }
  if (IsMalformedReply(failure)) return kExitProtocol;
  if (dynamic_cast<const EIdOpenSSLError*>(&failure) != nullptr) {
    return kExitProtocol;
  }
  if (IsHostNotFound(failure)) return kExitNoHost;
  if (IsConnectionFailure(failure)) return kExitUnavailable;
  return kExitSoftware;
}

bool SmtpMailTransaction::IsTemporaryFailure(const Exception& failure) const {
  // Accepted: nothing to try again.
  if (step_ >= Step::kReset) return false;
  if (const auto* connect = dynamic_cast<const EIdOAuthConnectError*>(&failure)) {
    return connect->GetCause() != EIdOAuthConnectError::Cause::kTls;
  }
  // The provider answered 429 or 5xx, or another run held the token cache.
  if (dynamic_cast<const EIdOAuthServerError*>(&failure) != nullptr ||
      dynamic_cast<const EIdOAuthCacheLockTimeout*>(&failure) != nullptr) {
    return true;
  }
  if (const auto* reply = dynamic_cast<const EIdReplyRFCError*>(&failure)) {
    const bool transient = reply->ErrorCode() >= 400 && reply->ErrorCode() <= 499;
    const bool queueable_step =
        step_ == Step::kConnect || (step_ >= Step::kSender && step_ <= Step::kMessage);
    return transient && queueable_step;
  }
  if (IsMalformedReply(failure) || dynamic_cast<const EIdOpenSSLError*>(&failure) != nullptr) {
    return false;
  }
  // Host not found included: a resolver or its network may be down.
  return IsConnectionFailure(failure);
}

}  // namespace brindleport
