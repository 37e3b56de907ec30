#include "driver/transaction.h"

#include <string>
#include <typeinfo>

#include "base/text.h"
#include "driver/run.h"
#include "smtp/reply.h"
#include "transport/io_handler.h"
#include "transport/socket_error.h"
#include "transport/tls/ssl_io_handler_socket_openssl.h"

namespace brindleport {

void ConfigureMailClient(const SubmissionSettings& settings, int timeout_ms,
                         TIdSMTP* client,
                         TIdSSLIOHandlerSocketBase* tls_handler) {
  client->SetConnectTimeout(timeout_ms);
  client->SetReadTimeout(timeout_ms);
  client->SetHost(settings.smtp_server);
  client->SetPort(settings.smtp_port);
  client->SetHeloName(kSubmissionHeloName);
  if (settings.use_ssltls != 1) return;
  tls_handler->SetHost(client->Host());
  tls_handler->SetPort(client->Port());
  tls_handler->SetDestination(tls_handler->Host() + ":" +
                              std::to_string(tls_handler->Port()));
  client->SetIOHandler(tls_handler);
  client->SetUseTLS(utUseImplicitTLS);
}

SmtpMailTransaction::SmtpMailTransaction(int timeout_ms)
    : timeout_ms_(timeout_ms),
      mail_client_(std::make_unique<TIdSMTP>()),
      tls_handler_(std::make_unique<TIdSSLIOHandlerSocketOpenSSL>()) {}

SmtpMailTransaction::~SmtpMailTransaction() { Release(); }

void SmtpMailTransaction::Release() noexcept {
  // The transport first: it tells the client, which then touches nothing of
  // it. Whichever carries an open connection closes it, sending nothing.
  tls_handler_.reset();
  mail_client_.reset();
}

void SmtpMailTransaction::Submit(const SubmissionSettings& settings,
                                 const Envelope& envelope,
                                 const MessageStore& message) {
  try {
    TIdSMTP& client = *mail_client_;
    step_ = Step::kSetUp;
    ConfigureMailClient(settings, timeout_ms_, &client, tls_handler_.get());

    step_ = Step::kConnect;
    client.Connect();

    if (settings.auth == 1) {
      step_ = Step::kLogin;
      LogInAsConfigured(settings);
    }

    step_ = Step::kSender;
    client.SendCmd("MAIL FROM: <" + envelope.sender + ">", 250);

    step_ = Step::kRecipient;
    for (const std::string& recipient : envelope.recipients) {
      client.SendCmd("RCPT TO: <" + recipient + ">", {250, 251});
    }

    step_ = Step::kData;
    client.SendCmd("DATA", 354);

    step_ = Step::kMessage;
    SendMessageData(message);

    step_ = Step::kReset;
    client.SendCmd("RSET", 250);

    step_ = Step::kQuit;
    client.SendCmd("QUIT", 221);

    // The server usually closes after 221; a second QUIT goes out only when
    // it has not, and nothing it causes is raised.
    step_ = Step::kDisconnect;
    client.Disconnect(true);
    step_ = Step::kDone;
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

void SmtpMailTransaction::LogInAsConfigured(const SubmissionSettings& settings) {
  TIdSMTP& client = *mail_client_;
  client.SendCmd("auth LOGIN", 334);
  client.SendCmd(Base64Encode(settings.auth_username), 334);
  client.SendCmd(Base64Encode(settings.auth_password), 235);
}

void SmtpMailTransaction::SendMessageData(const MessageStore& message) {
  // The store holds the message in wire form already (lines ended by CR LF,
  // leading dots doubled); its pieces go out as they are, so the message is
  // never copied whole and 8-bit bytes arrive untouched.
  TIdIOHandler& io = *mail_client_->IOHandler();
  message.ForEachChunk([&io](std::string_view chunk) { io.Write(chunk); });
  // An empty line, then the line "." that ends the data.
  io.Write("\r\n.\r\n");
  mail_client_->GetResponse(250);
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

bool IsHostNotFound(int socket_error) {
  return socket_error >= 11001 && socket_error <= 11004;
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

}  // namespace

int SmtpMailTransaction::ExitStatusFor(const Exception& failure) const {
  if (step_ >= Step::kReset) return kExitSuccess;
  if (dynamic_cast<const EIdHostRequired*>(&failure) != nullptr ||
      dynamic_cast<const EIdPortRequired*>(&failure) != nullptr) {
    return kExitConfig;
  }
  if (const auto* reply = dynamic_cast<const EIdReplyRFCError*>(&failure)) {
    if (step_ == Step::kLogin) return kExitNoPermission;
    const bool permanent = reply->ErrorCode() >= 500 && reply->ErrorCode() <= 599;
    const bool envelope_or_data = step_ >= Step::kSender &&
                                  step_ <= Step::kMessage;
    return permanent && envelope_or_data ? kExitDataError : kExitUnavailable;
  }
  if (IsMalformedReply(failure)) return kExitProtocol;
  if (dynamic_cast<const EIdOpenSSLError*>(&failure) != nullptr) {
    return kExitProtocol;
  }
  if (const auto* socket = dynamic_cast<const EIdSocketError*>(&failure)) {
    if (IsHostNotFound(socket->LastError())) return kExitNoHost;
  }
  if (IsConnectionFailure(failure)) return kExitUnavailable;
  return kExitSoftware;
}

}  // namespace brindleport
