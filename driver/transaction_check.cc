// SmtpMailTransaction::Check (--check): the opening of a submission, each
// finding told to the caller, then QUIT.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "driver/login.h"
#include "driver/transaction.h"
#include "smtp/ehlo_keyword.h"
#include "smtp/reply.h"

namespace brindleport {
namespace {

// Each reply line goes out as label, code and text, with control characters shown as question
// marks; a reply without text still gives one line, the label and code alone.
void SayReply(const MailTransaction::LineSink& say, std::string_view label,
              const TIdReply& reply) {
  if (reply.Text().empty()) say(std::string(label) + reply.Code());
  for (const std::string& line : reply.Text()) {
    say(std::string(label) + reply.Code() + " " + ShowControlsAsQuestionMarks(line));
  }
}

// Reports every EHLO line, then summaries of AUTH, SIZE, STARTTLS and pipelining drawn from the
// same list.
void SayCapabilities(const MailTransaction::LineSink& say, const TIdSMTP& client) {
  const std::vector<std::string>& capabilities = client.Capabilities();
  if (capabilities.empty()) {
    say("capabilities: none announced");
    return;
  }
  for (const std::string& line : capabilities) {
    say("capability: " + ShowControlsAsQuestionMarks(line));
  }
  const auto auth = EhloKeyword(capabilities, "AUTH");
  say("auth mechanisms: " + (auth ? ShowControlsAsQuestionMarks(*auth) : std::string("none")));
  const auto size = EhloKeyword(capabilities, "SIZE");
  // Three cases: no SIZE keyword, SIZE with no value, or the value as announced.
  say("size limit: " + (!size           ? std::string("not announced")
                         : size->empty() ? std::string("none given")
                                         : ShowControlsAsQuestionMarks(*size)));
  // After the upgrade the second EHLO no longer offers STARTTLS.
  const bool upgraded = client.UseTLS() == utUseRequireTLS || client.UseTLS() == utUseExplicitTLS;
  // The upgrade is tested first, since after it the server no longer offers STARTTLS.
  say(std::string("starttls: ") +
      (upgraded ? "done" : client.SupportsTLS() ? "offered" : "not offered"));
  // "offered, not used" can only mean the setting: ConfigureMailClient turns PipeLine off when
  // pipelining is 0.
  say(std::string("pipelining: ") +
      (!client.SupportsPipelining() ? "not offered"
       : client.PipeLine()          ? "offered, used"
                                    : "offered, not used (pipelining=0)"));
}

// AUTH LOGIN waits for two challenges and the verdict; AUTH PLAIN is one
// line, sent ahead with the envelope when pipelining.
void SayLoginHint(const MailTransaction::LineSink& say, const TIdSMTP& client,
                  AuthMechanism mechanism) {
  // Only a LOGIN login that the server could have done with PLAIN gets the hint.
  if (mechanism != AuthMechanism::kLogin) return;
  const std::vector<std::string> offered = OfferedAuthMechanisms(client.Capabilities());
  if (std::find(offered.begin(), offered.end(), "PLAIN") == offered.end()) return;
  say(std::string("hint: the server offers PLAIN; auth_mechanism=plain saves ") +
      (client.CanPipeline() ? "three" : "two") + " round trips per message");
}

// No session info means plain TCP.
void SayTls(const MailTransaction::LineSink& say, const TIdSSLIOHandlerSocketBase& tls) {
  const std::optional<TlsSessionInfo> info = tls.SessionInfo();
  if (!info) {
    say("tls: none");
    return;
  }
  say("tls: " + info->version + " " + info->cipher);
  say("certificate subject: " + ShowControlsAsQuestionMarks(info->subject));
  say("certificate issuer: " + ShowControlsAsQuestionMarks(info->issuer));
  say("certificate expires: " + info->not_after);
}

}  // namespace

void SmtpMailTransaction::Check(const SubmissionSettings& settings, const LineSink& say) {
  // Releases client and transport on every path, including the rethrow after a refused login.
  const ReleaseAtEnd release(this);
  TIdSMTP& client = *mail_client_;
  step_ = Step::kSetUp;
  ConfigureMailClient(settings, timeout_ms_, &client, tls_handler_.get());
  say("server: " + ShowControlsAsQuestionMarks(client.Host()) + " port " +
      std::to_string(client.Port()));

  // A failure during connection, greeting or EHLO belongs to kConnect; Release moves it to
  // kStartTLS if the TLS upgrade was under way.
  step_ = Step::kConnect;
  client.Connect();
  SayReply(say, "greeting: ", client.Greeting());
  SayTls(say, *tls_handler_);
  SayCapabilities(say, client);

  if (settings.auth == 1) {
    step_ = Step::kLogin;
    try {
      // No token is passed, so for XOAUTH2 the login fetches its own, under kToken.
      LogInAsConfigured(settings);
    } catch (const Exception&) {
      say("login: refused");
      // Rethrown unchanged, so ExitStatusFor still sees the step the failure came from.
      throw;
    }
    say("login: accepted");
    SayLoginHint(say, client, ChooseAuthMechanism(settings.auth_mechanism, client.Capabilities()));
  } else {
    say("login: not configured");
  }

  // Expects 221, then disconnects; the step ends at kDone.
  QuitAndDisconnect();
}

}  // namespace brindleport
