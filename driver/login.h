// The login of a submission: which SASL mechanism to use and the exchange
// for it. The mechanism is chosen in one place, from the server's last EHLO
// keywords, so further mechanisms and settings slot in there.
#ifndef BRINDLEPORT_DRIVER_LOGIN_H_
#define BRINDLEPORT_DRIVER_LOGIN_H_

#include <string>
#include <vector>

#include "smtp/smtp_client.h"

namespace brindleport {

enum class AuthMechanism {
  kLogin,  // "auth LOGIN", then the user name and the password, each Base64
  kPlain,  // "AUTH PLAIN" with NUL user NUL password in Base64 (RFC 4616)
};

// PLAIN when the keywords offer AUTH with PLAIN but not LOGIN; LOGIN in
// every other case, also when AUTH is not offered at all (the server then
// refuses it, as it always did).
AuthMechanism ChooseAuthMechanism(const std::vector<std::string>& capabilities);

// Logs in on the open session; the user name and password are UTF-8. Throws
// the reply error of the first refused step.
void LogIn(TIdSMTP& client, AuthMechanism mechanism, const std::string& user,
           const std::string& password);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_LOGIN_H_
