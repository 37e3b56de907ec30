// SmtpMailTransaction: the real MailTransaction. Submit sets up the SMTP
// client from the settings, opens the session (plain TCP, implicit TLS when
// use_ssltls is 1, or required STARTTLS when use_starttls is 1), logs in when
// auth is 1 (LOGIN, PLAIN or XOAUTH2, as auth_mechanism asks or the server's
// keywords suggest), sends the envelope, the message data, RSET and QUIT, and
// disconnects. Check (transaction_check.cc) opens and logs in the same way,
// tells what it finds and quits.
//
// Owns: the SMTP client (MailClient) and the TLS transport (TlsHandler),
// made on construction and released, TLS transport first, when Submit or
// Check ends on any path, so a connection left open by a failure is cut
// without a further command before the caller reports the failure. A later
// Submit (a flush delivers many messages) makes them anew.
// Throws from Submit and Check: the first failure of the session, unchanged;
// nothing more is sent after it.
#ifndef BRINDLEPORT_DRIVER_TRANSACTION_H_
#define BRINDLEPORT_DRIVER_TRANSACTION_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "driver/exit_status.h"
#include "driver/mail_transaction.h"
#include "driver/wire_envelope.h"
#include "oauth/token_source.h"
#include "smtp/smtp_client.h"
#include "transport/ssl_io_handler_base.h"

namespace brindleport {

// The helo_name setting is neither a domain name nor an address literal.
BRINDLEPORT_DECLARE_EXCEPTION(EIdInvalidHeloName, EIdException);
inline constexpr const char kInvalidHeloNameMessage[] =
    "helo_name の値が無効です。ドメイン名またはアドレス リテラルを指定してください。";

// Both time-outs of a real submission.
inline constexpr int kSubmissionTimeoutMs = 10000;
// The wait for the reply to the end of the message data: servers scan the
// message before they answer, and RFC 5321 gives them 10 minutes.
inline constexpr int kFinalReplyTimeoutMs = 600000;
inline constexpr char kSubmissionHeloName[] = "SmtpClient";

// The sender and recipient command lines are built by MailFromCommand and
// RcptToCommand (driver/wire_envelope.h).

// RFC 4954's limit on an AUTH command line, CR LF included.
inline constexpr size_t kMaxAuthLineOctets = 12288;

// "AUTH XOAUTH2" with the initial response for `mailbox` and `access_token`.
// Throws EIdOAuthInvalidResponse, saying why, when the line would be longer
// than kMaxAuthLineOctets.
std::string Xoauth2Command(const std::string& mailbox, const std::string& access_token);

// A greeting name the server can take, at most 255 bytes: a domain name
// (dot-separated labels of 1 to 63 letters, digits and inner hyphens) or an
// address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]", "[tag:text]").
bool IsValidHeloName(std::string_view name);

// The client set-up of a submission: time-outs, host, port, HELO name
// (helo_name, else "SmtpClient"), PipeLine (unless pipelining is 0) and
// `tls_handler` attached when TLS is
// asked for: use_ssltls 1 selects implicit TLS (which turns port 25 into
// 465); otherwise use_starttls 1 selects required STARTTLS on the port as
// configured. Throws EIdInvalidHeloName before anything else is set.
void ConfigureMailClient(const SubmissionSettings& settings, int timeout_ms,
                         TIdSMTP* client,
                         TIdSSLIOHandlerSocketBase* tls_handler);

class SmtpMailTransaction : public MailTransaction {
 public:
  // `timeout_ms` is the connect and the read time-out, `final_reply_timeout_ms`
  // the wait for the reply to the message data; tests shorten them.
  // `tokens` (not owned) serves the XOAUTH2 login; without it that login
  // fails.
  explicit SmtpMailTransaction(int timeout_ms = kSubmissionTimeoutMs,
                               int final_reply_timeout_ms = kFinalReplyTimeoutMs,
                               AccessTokenSource* tokens = nullptr);
  ~SmtpMailTransaction() override;

  void Submit(const SubmissionSettings& settings, const Envelope& envelope,
              const MessageStore& message) override;
  void Check(const SubmissionSettings& settings, const LineSink& say) override;
  void ShowDialogue(LineSink show) override;
  // 0 once the server has accepted the message: a refused RSET or QUIT is
  // still reported, but the mail is on its way.
  int ExitStatusFor(const Exception& failure) const override;
  // The connection refused, reset, closed or timed out, the host not found,
  // a 4xx reply to the greeting, EHLO, MAIL, RCPT, DATA or the message, the
  // OAuth provider unreachable or busy. Never a refused login, a TLS
  // failure, a malformed reply or a settings error.
  bool IsTemporaryFailure(const Exception& failure) const override;

 private:
  // How far the transaction got; a failure belongs to the step it left at.
  enum class Step {
    kSetUp,
    kToken,      // an OAuth access token, before or during the login
    kConnect,    // connection, greeting, EHLO/HELO
    kStartTLS,   // STARTTLS and its handshake
    kLogin,      // the login (auth LOGIN or AUTH PLAIN)
    kSender,     // MAIL FROM
    kRecipient,  // RCPT TO
    kData,       // DATA
    kMessage,    // the message data and its end
    kReset,      // RSET; the message has been accepted from here on
    kQuit,
    kDisconnect,
    kDone,
  };

  // The login of Submit and Check; the step is kLogin. For XOAUTH2 without
  // `access_token` the token is obtained here.
  void LogInAsConfigured(const SubmissionSettings& settings, std::string access_token = {});
  // A token from the token source; the step is kToken meanwhile.
  std::string AccessTokenFor(const SubmissionSettings& settings);
  void LogInWithXoauth2(const SubmissionSettings& settings, const std::string& access_token);
  // One "AUTH XOAUTH2"; false when the server refused the token.
  bool TryXoauth2(const std::string& mailbox, const std::string& access_token);
  // The message data and the line "." that ends it, written as they are.
  void WriteMessageData(const MessageStore& message);
  // The reply to the end of the data (250), under the long wait.
  void AwaitMessageAccepted();
  // Submit from the login to the reply to QUIT. Lock-step: each command
  // waits for its reply. Pipelined, when the server offers PIPELINING: the
  // envelope (opened by AUTH PLAIN when that is the login) as one group,
  // then the message, RSET and QUIT as another. The step is that of the
  // reply being read, so a refusal inside a group belongs to its command.
  void SubmitLockStep(const SubmissionSettings& settings, const std::string& access_token,
                      const WireEnvelope& wire, const MessageStore& message);
  void SubmitPipelined(const SubmissionSettings& settings, const std::string& access_token,
                       const WireEnvelope& wire, const MessageStore& message);
  // How the envelope commands go out to this server: in UTF-8 with SMTPUTF8
  // when a mailbox needs it (EIdSMTPUTF8NotOffered when the server does not
  // offer it), with the DSN parameters when it offers DSN.
  struct EnvelopeForm {
    bool utf8 = false;
    bool dsn = false;
    TIdTCPConnection::CommandText text = TIdTCPConnection::CommandText::kAscii7;
  };
  EnvelopeForm EnvelopeFormFor(const WireEnvelope& wire) const;
  // "QUIT" (221), then the disconnect; the step is kDone after it.
  void QuitAndDisconnect();
  // The disconnect after the 221 to QUIT.
  void DisconnectAfterQuit();
  // A second Submit (a flush delivers many messages) starts afresh.
  void Prepare();
  void Release() noexcept;

  // Releases the transaction's client and transport when Submit or Check
  // ends, on every path.
  class ReleaseAtEnd {
   public:
    explicit ReleaseAtEnd(SmtpMailTransaction* transaction) : transaction_(transaction) {}
    ReleaseAtEnd(const ReleaseAtEnd&) = delete;
    ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;
    ~ReleaseAtEnd() { transaction_->Release(); }

   private:
    SmtpMailTransaction* transaction_;
  };

  int timeout_ms_;
  int final_reply_timeout_ms_;
  AccessTokenSource* tokens_;
  Step step_ = Step::kSetUp;
  std::unique_ptr<TIdSMTP> mail_client_;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> tls_handler_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_TRANSACTION_H_
