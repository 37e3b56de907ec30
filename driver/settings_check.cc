// The settings check (--check): the opening of a submission, then QUIT.
#include <string>
#include <string_view>

#include "base/text.h"
#include "driver/transaction.h"
#include "smtp/reply.h"

namespace brindleport {
namespace {

// Server text on the administrator's terminal: control bytes shown as "?".
std::string Shown(std::string_view text) {
  // Only bytes below 0x20 and 0x7F are replaced. Bytes from 0x80 up pass unchanged, so UTF-8 text
  // survives and the length stays the same.
  std::string shown(text);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

void SayReply(const MailTransaction::LineSink& say, std::string_view label,
              const TIdReply& reply) {
  // A reply with no text lines still yields one line, the label plus the code.
  if (reply.Text().empty()) say(std::string(label) + reply.Code());
  for (const std::string& line : reply.Text()) {
    // Each text line is prefixed with the label and code, for example "greeting: 220 ready".
    say(std::string(label) + reply.Code() + " " + Shown(line));
  }
}

// The keyword's parameters when `capabilities` holds it ("AUTH LOGIN PLAIN"
// gives "LOGIN PLAIN"), nullopt when it is absent.
std::optional<std::string> Capability(const std::vector<std::string>& capabilities,
                                      std::string_view keyword) {
  for (const std::string& line : capabilities) {
    const std::string_view view(line);
    // With no blank, find gives npos and name is the whole line. The first line whose keyword
    // matches, in any letter case, wins.
    const std::string_view name = view.substr(0, view.find(' '));
    if (!EqualsIgnoringAsciiCase(name, keyword)) continue;
    // A bare keyword such as "SIZE" gives an empty string rather than nullopt. SayCapabilities
    // uses that to print "none given".
    return name.size() < view.size() ? std::string(view.substr(name.size() + 1)) : std::string();
  }
  return std::nullopt;
}

void SayCapabilities(const MailTransaction::LineSink& say, const TIdSMTP& client) {
  const std::vector<std::string>& capabilities = client.Capabilities();
  if (capabilities.empty()) {
    say("capabilities: none announced");
    return;
  }
  for (const std::string& line : capabilities) say("capability: " + Shown(line));
  const auto auth = Capability(capabilities, "AUTH");
  say("auth mechanisms: " + (auth ? Shown(*auth) : std::string("none")));
  const auto size = Capability(capabilities, "SIZE");
  say("size limit: " + (size ? (size->empty() ? std::string("none given") : Shown(*size))
                             : std::string("not announced")));
  // After the upgrade the second EHLO no longer offers STARTTLS.
  const bool upgraded = client.UseTLS() == utUseRequireTLS || client.UseTLS() == utUseExplicitTLS;
  say(std::string("starttls: ") +
      (upgraded ? "done" : client.SupportsTLS() ? "offered" : "not offered"));
}

void SayTls(const MailTransaction::LineSink& say, const TIdSSLIOHandlerSocketBase& tls) {
  const std::optional<TlsSessionInfo> info = tls.SessionInfo();
  // With no session info, no certificate lines follow.
  if (!info) {
    say("tls: none");
    return;
  }
  say("tls: " + info->version + " " + info->cipher);
  say("certificate subject: " + Shown(info->subject));
  say("certificate issuer: " + Shown(info->issuer));
  say("certificate expires: " + info->not_after);
}

}  // namespace

void SmtpMailTransaction::Check(const SubmissionSettings& settings, const LineSink& say) {
  // step_ is set before each phase, so when a call throws, step_ names the phase that failed.
  // Release runs both on success and before any exception is rethrown.
  try {
    TIdSMTP& client = *mail_client_;
    step_ = Step::kSetUp;
    ConfigureMailClient(settings, timeout_ms_, &client, tls_handler_.get());
    say("server: " + Shown(client.Host()) + " port " + std::to_string(client.Port()));

    step_ = Step::kConnect;
    client.Connect();
    SayReply(say, "greeting: ", client.Greeting());
    SayTls(say, *tls_handler_);
    SayCapabilities(say, client);

    if (settings.auth == 1) {
      step_ = Step::kLogin;
      try {
        LogInAsConfigured(settings);
      } catch (const Exception&) {
        say("login: refused");
        throw;
      }
      say("login: accepted");
    } else {
      say("login: not configured");
    }

    step_ = Step::kQuit;
    // QUIT must be answered with 221.
    client.SendCmd("QUIT", 221);
    step_ = Step::kDisconnect;
    client.Disconnect(true);
    step_ = Step::kDone;
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

}  // namespace brindleport
