// The login of a submission: which SASL mechanism to use and the exchange
// for it. The mechanism is chosen in one place, from the server's last EHLO
// keywords, so further mechanisms and settings slot in there.
#ifndef BRINDLEPORT_DRIVER_LOGIN_H_
#define BRINDLEPORT_DRIVER_LOGIN_H_

#include <optional>
#include <string>
#include <vector>

#include "smtp/smtp_client.h"

namespace brindleport {

enum class AuthMechanism {
  kLogin,  // "auth LOGIN", then the user name and the password, each Base64
  kPlain,  // "AUTH PLAIN" with NUL user NUL password in Base64 (RFC 4616)
  kXoauth2,  // "AUTH XOAUTH2" with an OAuth 2.0 access token (the transaction's)
};

// The `requested` mechanism when there is one (the settings name it; it wins
// over the keywords). Otherwise PLAIN when the keywords offer AUTH with PLAIN
// but not LOGIN; LOGIN in every other case, also when AUTH is not offered at
// all (the server then refuses it, as it always did).
AuthMechanism ChooseAuthMechanism(std::optional<AuthMechanism> requested,
                                  const std::vector<std::string>& capabilities);

// The one line of an AUTH PLAIN login: "AUTH PLAIN " and the initial
// response (no authorisation identity, NUL, user, NUL, password; Base64).
// It needs no challenge, so a pipelining client may send it ahead.
std::string PlainLoginCommand(const std::string& user, const std::string& password);

// Logs in on the open session with LOGIN or PLAIN; the user name and
// password are UTF-8. Throws the reply error of the first refused step.
// XOAUTH2 needs an access token and is the transaction's own exchange.
void LogIn(TIdSMTP& client, AuthMechanism mechanism, const std::string& user,
           const std::string& password);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_LOGIN_H_
