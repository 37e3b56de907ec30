/*
 * Supplies access tokens from a cache file and refreshes them through the token endpoint when the
 * cached one is stale or refused. AccessToken first reads the cache without a lock. A stale
 * result, and every ReplacementToken call, goes through UnderLock, which takes the exclusive lock
 * and reads the cache again before deciding whether Refresh must ask the provider. Refresh
 * prepares the file replacement, sends the form and commits the new cache. A failed commit leaves
 * the grant in unsaved_ and the failure in save_failure_ until RaiseSaveFailure throws it.
 */
#include "oauth/token_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "oauth/flat_json.h"
#include "oauth/oauth_exceptions.h"
#include "oauth/token_answer.h"

namespace brindleport {
namespace {

// DecodeTokenCache rejects any other version, so a cache in another format reads as none and the
// next call refreshes.
constexpr int64_t kCacheVersion = 1;

[[noreturn]] void SettingsError(std::string message) {
  throw EIdOAuthSettingsError(std::move(message));
}

void RequireSetting(const std::string& value, const char* key) {
  if (value.empty()) {
    SettingsError(std::string("auth_mechanism=xoauth2 には ") + key + " の設定が必要です。");
  }
}

// Only three settings must be present; client_secret and scope may be empty. Both public methods
// call this first, so a settings error comes before any file, lock or request.
HttpsUrl CheckedTokenUrl(const OAuthSettings& settings) {
  RequireSetting(settings.token_url, "oauth_token_url");
  RequireSetting(settings.client_id, "oauth_client_id");
  RequireSetting(settings.refresh_token, "oauth_refresh_token");
  std::optional<HttpsUrl> url = ParseHttpsUrl(settings.token_url);
  if (!url) SettingsError("oauth_token_url は https:// で始まる URL でなければなりません。");
  return *url;
}

// 64-bit FNV-1a: each byte is xored in, then multiplied by the FNV prime, wrapping modulo 2^64.
uint64_t Fnv1a(std::string_view text, uint64_t hash) {
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string EncodeTokenCache(const CachedToken& cache) {
  return "{\"version\":" + std::to_string(kCacheVersion) +
         ",\"binding\":" + JsonQuoted(cache.binding) +
         ",\"access_token\":" + JsonQuoted(cache.access_token) +
         ",\"expires_at\":" + std::to_string(cache.expires_at) +
         ",\"refresh_token\":" + JsonQuoted(cache.refresh_token) + "}\n";
}

std::optional<CachedToken> DecodeTokenCache(std::string_view content) {
  const std::optional<FlatJsonObject> object = ParseFlatJsonObject(content);
  if (!object) return std::nullopt;
  auto member = [&object](const char* name, JsonScalar::Kind kind) -> const JsonScalar* {
    const auto found = object->find(name);
    return found != object->end() && found->second.kind == kind ? &found->second : nullptr;
  };
  const JsonScalar* version = member("version", JsonScalar::Kind::kInteger);
  const JsonScalar* binding = member("binding", JsonScalar::Kind::kString);
  const JsonScalar* access_token = member("access_token", JsonScalar::Kind::kString);
  const JsonScalar* expires_at = member("expires_at", JsonScalar::Kind::kInteger);
  const JsonScalar* refresh_token = member("refresh_token", JsonScalar::Kind::kString);
  // All five members must be present with the kinds written. An empty refresh_token means the
  // configured one is current; a non-empty one must be a usable token.
  if (version == nullptr || version->integer != kCacheVersion || binding == nullptr ||
      access_token == nullptr || expires_at == nullptr || refresh_token == nullptr ||
      !IsUsableToken(access_token->text) ||
      (!refresh_token->text.empty() && !IsUsableToken(refresh_token->text))) {
    return std::nullopt;
  }
  return CachedToken{binding->text, access_token->text, expires_at->integer, refresh_token->text};
}

// A line feed follows each part, so splitting the same bytes differently, as "ab"+"c" against
// "a"+"bc", changes the hash. client_secret is not hashed. The 17-byte buffer holds 16 hex digits
// and the terminator.
std::string TokenBinding(const OAuthSettings& settings) {
  uint64_t hash = 14695981039346656037ull;
  for (const std::string* part : {&settings.token_url, &settings.client_id,
                                  &settings.refresh_token, &settings.scope}) {
    hash = Fnv1a(*part, hash);
    hash = Fnv1a(std::string_view("\n", 1), hash);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

OAuthTokenSource::OAuthTokenSource(Os& os, int timeout_ms)
    : OAuthTokenSource(
          os,
          [timeout_ms](const HttpsUrl& url, const FormFields& fields) {
            return PostForm(url, fields, timeout_ms);
          },
          SystemSeconds) {}

OAuthTokenSource::OAuthTokenSource(Os& os, Requester requester, Clock clock)
    : os_(os), requester_(std::move(requester)), clock_(std::move(clock)) {}

std::string OAuthTokenSource::AccessToken(const OAuthSettings& settings) {
  CheckedTokenUrl(settings);
  const std::optional<CachedToken> cached = ReadCache(settings);
  if (cached && Fresh(*cached)) return cached->access_token;
  return UnderLock(settings, [this, &settings](const std::optional<CachedToken>& current) {
    // Another run may have refreshed while this one waited.
    if (current && Fresh(*current)) return current->access_token;
    return Refresh(settings, current);
  });
}

// Always locks. The cached token is taken only when it differs from `refused`, that is, when
// another run has replaced it; otherwise this run refreshes, even if the refused token still looks
// fresh.
std::string OAuthTokenSource::ReplacementToken(const OAuthSettings& settings,
                                               std::string_view refused) {
  CheckedTokenUrl(settings);
  return UnderLock(settings, [this, &settings, refused](const std::optional<CachedToken>& current) {
    if (current && Fresh(*current) && current->access_token != refused) {
      return current->access_token;
    }
    return Refresh(settings, current);
  });
}

std::optional<CachedToken> OAuthTokenSource::ReadCache(const OAuthSettings& settings) {
  const std::optional<std::string> content = os_.ReadPrivateFile(settings.cache_path, kMaxCacheSize);
  if (!content) return std::nullopt;
  std::optional<CachedToken> cache = DecodeTokenCache(*content);
  // A cache made with other settings (a new refresh token, say) is no use.
  if (!cache || cache->binding != TokenBinding(settings)) return std::nullopt;
  return cache;
}

// With now at 1000, an expires_at of 1060 leaves 60 seconds, not above the margin, so the token is
// stale; 1061 is fresh. An expiry more than kMaxLifetimeSeconds ahead is stale too.
bool OAuthTokenSource::Fresh(const CachedToken& cache) const {
  const int64_t now = clock_();
  if (cache.expires_at <= now) return false;
  // Unsigned: the difference of any two 64-bit values fits.
  const uint64_t left = static_cast<uint64_t>(cache.expires_at) - static_cast<uint64_t>(now);
  return left > static_cast<uint64_t>(kExpiryMarginSeconds) &&
         left <= static_cast<uint64_t>(kMaxLifetimeSeconds);
}

// The failure is cleared before it is thrown, so it is raised once. unsaved_ stays, and later
// locked calls still start from that grant.
void OAuthTokenSource::RaiseSaveFailure() {
  if (save_failure_ == nullptr) return;
  std::exception_ptr failure = save_failure_;
  save_failure_ = nullptr;
  std::rethrow_exception(failure);
}

std::string OAuthTokenSource::UnderLock(
    const OAuthSettings& settings,
    const std::function<std::string(const std::optional<CachedToken>&)>& then) {
  // The lock lives through the whole of `then`, including a refresh's request. A null lock means
  // kLockWaitMs passed without obtaining it.
  const std::unique_ptr<ExclusiveLock> lock =
      os_.LockExclusively(settings.cache_path + ".lock", kLockWaitMs);
  if (lock == nullptr) throw EIdOAuthCacheLockTimeout(kOAuthCacheLockTimeoutMessage);
  // A grant the cache did not take is newer than anything in it.
  return then(unsaved_ ? unsaved_ : ReadCache(settings));
}

std::string OAuthTokenSource::Refresh(const OAuthSettings& settings,
                                      const std::optional<CachedToken>& cached) {
  const HttpsUrl url = CheckedTokenUrl(settings);
  // A refresh token the provider rotated replaces the configured one.
  const std::string refresh_token = cached && !cached->refresh_token.empty()
                                        ? cached->refresh_token
                                        : settings.refresh_token;
  FormFields fields = {{"grant_type", "refresh_token"},
                       {"refresh_token", refresh_token},
                       {"client_id", settings.client_id}};
  if (!settings.client_secret.empty()) fields.emplace_back("client_secret", settings.client_secret);
  if (!settings.scope.empty()) fields.emplace_back("scope", settings.scope);

  // Made before the provider is asked: once it has answered, a rotated
  // refresh token that could not be kept is lost, the old one retired.
  const std::unique_ptr<FileReplacement> replacement = os_.PrepareReplacement(settings.cache_path);
  // Taken before the request, so the wait for the answer counts against the lifetime and the token
  // is dropped early rather than late. With requested_at 1000 and expires_in 3600, expires_at is
  // 4600; a larger expires_in is cut to kMaxLifetimeSeconds.
  const int64_t requested_at = clock_();
  // The configured refresh token, the one sent and the client secret are masked in any error text.
  const TokenGrant grant = InterpretTokenAnswer(
      requester_(url, fields), {settings.refresh_token, refresh_token, settings.client_secret});

  CachedToken fresh;
  fresh.binding = TokenBinding(settings);
  fresh.access_token = grant.access_token;
  // Without a lifetime the token serves this run only.
  fresh.expires_at =
      grant.expires_in ? requested_at + std::min(*grant.expires_in, kMaxLifetimeSeconds) : 0;
  // Without a rotated token from the provider, the cached one carries over. One equal to the
  // configured token is stored empty, which Refresh reads as "use the configured token".
  fresh.refresh_token = grant.refresh_token.value_or(cached ? cached->refresh_token : "");
  if (fresh.refresh_token == settings.refresh_token) fresh.refresh_token.clear();
  // Only Exception is caught. A successful save clears any earlier unsaved grant and failure, so
  // RaiseSaveFailure no longer throws for them.
  try {
    replacement->Commit(EncodeTokenCache(fresh));
    unsaved_.reset();
    save_failure_ = nullptr;
  } catch (const Exception&) {
    // The token is this run's to use all the same; the failure is reported
    // at the run's end.
    unsaved_ = fresh;
    // Through unsaved_, the next UnderLock in this run starts from this grant and its refresh
    // token instead of an older cache.
    save_failure_ = std::current_exception();
  }
  return fresh.access_token;
}

}  // namespace brindleport
