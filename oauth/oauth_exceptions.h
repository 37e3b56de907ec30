// Failures of the OAuth 2.0 login: the settings it needs, the exchange with
// the provider's token endpoint, and the token cache. Their messages carry
// no token and no secret; text from the provider is cleaned before it gets
// here.
#ifndef BRINDLEPORT_OAUTH_OAUTH_EXCEPTIONS_H_
#define BRINDLEPORT_OAUTH_OAUTH_EXCEPTIONS_H_

#include <string>

#include "base/exception.h"

namespace brindleport {

BRINDLEPORT_DECLARE_EXCEPTION(EIdOAuthException, EIdException);

// A setting the chosen login needs is missing or unusable.
BRINDLEPORT_DECLARE_EXCEPTION(EIdOAuthSettingsError, EIdOAuthException);

// The token endpoint could not be reached or talked to (name, connection,
// TLS, time-out). The message names the endpoint and carries the report
// line of the underlying failure.
class EIdOAuthConnectError : public EIdOAuthException {
 public:
  enum class Cause { kUnreachable, kHostNotFound, kTls };
  EIdOAuthConnectError(std::string message, Cause cause)
      : EIdOAuthException(std::move(message)), cause_(cause) {}
  Cause GetCause() const noexcept { return cause_; }
  BRINDLEPORT_EXCEPTION_NAME(EIdOAuthConnectError)

 private:
  Cause cause_;
};

// The provider answered with an OAuth error (invalid_grant, invalid_client,
// ...): the configured grant or client is not accepted.
BRINDLEPORT_DECLARE_EXCEPTION(EIdOAuthError, EIdOAuthException);
// The endpoint is overloaded or failing (HTTP 429 or 5xx): try again later.
BRINDLEPORT_DECLARE_EXCEPTION(EIdOAuthServerError, EIdOAuthException);
// The answer is not a token answer this program understands.
BRINDLEPORT_DECLARE_EXCEPTION(EIdOAuthInvalidResponse, EIdOAuthException);
// Another run held the token cache's lock for too long.
BRINDLEPORT_DECLARE_EXCEPTION(EIdOAuthCacheLockTimeout, EIdOAuthException);

inline constexpr char kOAuthConnectMessage[] =
    "OAuth トークン エンドポイントとの通信に失敗しました。";
inline constexpr char kOAuthErrorMessage[] = "OAuth トークンの取得が拒否されました。";
inline constexpr char kOAuthServerErrorMessage[] =
    "OAuth トークン エンドポイントが一時的に利用できません。";
inline constexpr char kOAuthInvalidResponseMessage[] =
    "OAuth トークン エンドポイントの応答が不正です。";
inline constexpr char kOAuthCacheLockTimeoutMessage[] =
    "トークン キャッシュのロックを取得できませんでした。";

}  // namespace brindleport

#endif  // BRINDLEPORT_OAUTH_OAUTH_EXCEPTIONS_H_
