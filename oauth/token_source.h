// Access tokens for the XOAUTH2 login, refreshed with the configured refresh
// token and kept in a private cache file beside the settings file, so that
// most runs make no HTTPS request at all.
//
// The cache holds the access token, its expiry and, when the provider has
// rotated it, the newest refresh token. It is replaced as a whole (a reader
// never sees half of it) and only under an exclusive lock, so two runs that
// refresh at once never lose a rotated refresh token; and its replacement
// is made ready before the provider is asked, so that no run asks for a
// token it could not keep. It belongs to the settings it was made with:
// another token URL, client, refresh token or scope in the settings file
// starts afresh.
//
// Throws: EIdOAuthSettingsError, what PostForm and InterpretTokenAnswer
// throw, EIdOAuthCacheLockTimeout, and EFCreateError when the cache cannot
// be replaced (before any request). A cache that fails to take a token the
// provider has already issued is raised later, by RaiseSaveFailure.
#ifndef BRINDLEPORT_OAUTH_TOKEN_SOURCE_H_
#define BRINDLEPORT_OAUTH_TOKEN_SOURCE_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/https_post.h"
#include "platform/os.h"

namespace brindleport {

inline constexpr char kTokenCacheFileName[] = "Brindleport.token";

// What the settings file says about the OAuth login.
struct OAuthSettings {
  std::string token_url;
  std::string client_id;
  std::string client_secret;  // empty for a public client: not sent at all
  std::string refresh_token;
  std::string scope;          // empty: not sent
  std::string cache_path;     // beside the settings file or in the build's state directory
};

// The login's view: tokens for the configured account.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // A token valid for at least another minute.
  virtual std::string AccessToken(const OAuthSettings& settings) = 0;
  // A token other than `refused`, which the server did not accept: one that
  // another run has just obtained, or a fresh one.
  virtual std::string ReplacementToken(const OAuthSettings& settings,
                                       std::string_view refused) = 0;
  // Throws what kept a token the provider issued out of the cache
  // (EFCreateError or EWriteError), if anything did. The token still served
  // the run; the run calls this at its end, so that the failure is reported.
  virtual void RaiseSaveFailure() {}
};

// The cache file's content.
struct CachedToken {
  std::string binding;  // which settings it was made with
  std::string access_token;
  int64_t expires_at = 0;     // seconds since the epoch
  std::string refresh_token;  // empty: the configured one is current
};
std::string EncodeTokenCache(const CachedToken& cache);
// nullopt for anything this program did not write.
std::optional<CachedToken> DecodeTokenCache(std::string_view content);
// A fingerprint of the settings that make a token (not a secret's hash: it
// only tells one configuration from another).
std::string TokenBinding(const OAuthSettings& settings);

class OAuthTokenSource : public AccessTokenSource {
 public:
  // The request to the token endpoint; tests replace it.
  using Requester = std::function<HttpResponse(const HttpsUrl&, const FormFields&)>;
  // Seconds since the epoch.
  using Clock = std::function<int64_t()>;

  // A token is reused until this long before it expires.
  static constexpr int64_t kExpiryMarginSeconds = 60;
  // A longer lifetime is a provider's mistake, as is a cached expiry further
  // ahead (a clock set back): the token is not trusted for longer.
  static constexpr int64_t kMaxLifetimeSeconds = 366 * 24 * 3600;
  // Longer than a whole refresh by another run takes (connect, handshake
  // and answer, 10 s each).
  static constexpr int kLockWaitMs = 60000;
  static constexpr size_t kMaxCacheSize = 65536;

  // `timeout_ms` limits each stage of the token request.
  OAuthTokenSource(Os& os, int timeout_ms);
  OAuthTokenSource(Os& os, Requester requester, Clock clock);

  std::string AccessToken(const OAuthSettings& settings) override;
  std::string ReplacementToken(const OAuthSettings& settings, std::string_view refused) override;
  void RaiseSaveFailure() override;

 private:
  std::optional<CachedToken> ReadCache(const OAuthSettings& settings);
  bool Fresh(const CachedToken& cache) const;
  // Runs `then` with the cache as it is under the lock.
  std::string UnderLock(const OAuthSettings& settings,
                        const std::function<std::string(const std::optional<CachedToken>&)>& then);
  std::string Refresh(const OAuthSettings& settings, const std::optional<CachedToken>& cached);

  Os& os_;
  Requester requester_;
  Clock clock_;
  // The newest grant while the cache could not take it, and why not.
  std::optional<CachedToken> unsaved_;
  std::exception_ptr save_failure_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_OAUTH_TOKEN_SOURCE_H_
