/*
 * Picks a SASL mechanism from the mechanisms the server offers, then runs that exchange on an open
 * client. ChooseAuthMechanism relies on OfferedAuthMechanisms to turn the EHLO keywords into
 * mechanism names. LogIn sends each step with SendCmd and the reply code that step must get.
 */
#include "driver/login.h"

#include <algorithm>

#include "base/exception.h"
#include "base/text.h"

namespace brindleport {
namespace {

bool Offers(const std::vector<std::string>& mechanisms, const char* name) {
  return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
}

}  // namespace

AuthMechanism ChooseAuthMechanism(std::optional<AuthMechanism> requested,
                                  const std::vector<std::string>& capabilities) {
  if (requested) return *requested;
  const std::vector<std::string> offered = OfferedAuthMechanisms(capabilities);
  // PLAIN is chosen only when it is offered alone. Offered PLAIN and LOGIN gives LOGIN, PLAIN only
  // gives PLAIN, and an empty list gives LOGIN.
  return Offers(offered, "PLAIN") && !Offers(offered, "LOGIN") ? AuthMechanism::kPlain
                                                                : AuthMechanism::kLogin;
}

std::string PlainLoginCommand(const std::string& user, const std::string& password) {
  // No authorisation identity: the server derives it from the user.
  std::string credentials;
  // The leading NUL is the empty authorisation identity. User "a" and password "b" give the four
  // bytes NUL, a, NUL, b before Base64.
  credentials += '\0';
  credentials += user;
  credentials += '\0';
  credentials += password;
  return "AUTH PLAIN " + Base64Encode(credentials);
}

void LogIn(TIdSMTP& client, AuthMechanism mechanism, const std::string& user,
           const std::string& password) {
  switch (mechanism) {
    case AuthMechanism::kLogin:
      // 334 asks for the next credential and 235 means the login succeeded, so the password step
      // alone expects 235.
      client.SendCmd("auth LOGIN", 334);
      client.SendCmd(Base64Encode(user), 334);
      client.SendCmd(Base64Encode(password), 235);
      return;
    case AuthMechanism::kPlain:
      client.SendCmd(PlainLoginCommand(user, password), 235);
      return;
    case AuthMechanism::kXoauth2:
      // No token reaches this function, so XOAUTH2 is refused here rather than attempted.
      throw EIdException("XOAUTH2 needs an access token");
  }
}

}  // namespace brindleport
