// What the token endpoint's answer means: a new access token (with its
// lifetime and, when the provider rotates it, a new refresh token), an OAuth
// error, a temporary failure, or something malformed.
#ifndef BRINDLEPORT_OAUTH_TOKEN_ANSWER_H_
#define BRINDLEPORT_OAUTH_TOKEN_ANSWER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/https_post.h"

namespace brindleport {

struct TokenGrant {
  std::string access_token;
  std::optional<int64_t> expires_in;          // seconds; absent when not said
  std::optional<std::string> refresh_token;   // only when rotated
};

// A token as it may travel inside a login or a form: visible ASCII, no
// blank, no control byte, not empty.
bool IsUsableToken(std::string_view token);

// The grant of a 200 answer. Throws EIdOAuthError for an OAuth error
// answer, EIdOAuthServerError for HTTP 429 and 5xx, and
// EIdOAuthInvalidResponse for anything else. Provider text in a message is
// cleaned (see CleanProviderText), and
// every non-empty one of `secrets` in it is masked.
TokenGrant InterpretTokenAnswer(const HttpResponse& response,
                                const std::vector<std::string>& secrets);

// Provider text as a report may show it, on one line: every control
// character (line breaks included, C1 controls too) and every
// bidirectional override or isolate becomes "?"; cut to `max_bytes` ending
// with "...".
std::string CleanProviderText(std::string_view text, size_t max_bytes);

}  // namespace brindleport

#endif  // BRINDLEPORT_OAUTH_TOKEN_ANSWER_H_
