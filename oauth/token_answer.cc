/*
 * Turns the token endpoint's HTTP response into a TokenGrant or one of the OAuth exceptions, and
 * cleans provider text for reports. InterpretTokenAnswer parses the body as a flat JSON object and
 * looks for an "error" member before judging the status. Only a 200 answer with a parseable object
 * reaches GrantOf, which checks each token member. Provider text is masked against the caller's
 * secrets before CleanProviderText cleans and cuts it.
 */
#include "oauth/token_answer.h"

#include "base/text.h"
#include "oauth/flat_json.h"
#include "oauth/oauth_exceptions.h"

namespace brindleport {
namespace {

// One provider field in a report; a whole report stays far below 16 KiB.
constexpr size_t kMaxProviderText = 2048;
// Shorter secrets would mask ordinary words.
constexpr size_t kMinMaskedSecret = 8;

[[noreturn]] void Malformed(std::string_view detail) {
  throw EIdOAuthInvalidResponse(std::string(kOAuthInvalidResponseMessage) + "\r\n" +
                                std::string(detail));
}

// Secrets shorter than kMinMaskedSecret, empty ones included, are skipped. After each replacement
// the search resumes just past the 8-byte mask, so the mask is never searched again and every
// occurrence is masked.
std::string Masked(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinMaskedSecret) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "********");
    }
  }
  return text;
}

std::string StatusText(const HttpResponse& response) {
  return "HTTP " + std::to_string(response.status) +
         (response.reason.empty() ? "" : " " + CleanProviderText(response.reason, 256));
}

// nullptr both for an absent member and for one that is not a JSON string, so a numeric "error" is
// not taken as an OAuth error.
const std::string* StringMember(const FlatJsonObject& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->second.kind != JsonScalar::Kind::kString) return nullptr;
  return &found->second.text;
}

// "error: description", both as the provider wrote them.
std::string ErrorText(const FlatJsonObject& object, const std::string& error) {
  std::string text = error;
  if (const std::string* description = StringMember(object, "error_description")) {
    if (!description->empty()) text += ": " + *description;
  }
  return text;
}

// An absent member is allowed. A negative integer, an empty or non-digit string, or any other kind
// is malformed. At most 12 digits keeps std::stoll far from overflow: "3600" gives 3600.
std::optional<int64_t> ExpiresIn(const FlatJsonObject& object) {
  const auto found = object.find("expires_in");
  if (found == object.end()) return std::nullopt;
  const JsonScalar& value = found->second;
  if (value.kind == JsonScalar::Kind::kInteger && value.integer >= 0) return value.integer;
  // Some endpoints send the number as a string.
  if (value.kind == JsonScalar::Kind::kString && !value.text.empty() && value.text.size() <= 12 &&
      value.text.find_first_not_of("0123456789") == std::string::npos) {
    return std::stoll(value.text);
  }
  Malformed("expires_in が不正です");
}

// token_type and refresh_token may be absent, but when present each must be of the right kind:
// token_type any case spelling of Bearer, refresh_token a usable token.
TokenGrant GrantOf(const FlatJsonObject& object) {
  TokenGrant grant;
  const std::string* access_token = StringMember(object, "access_token");
  if (access_token == nullptr) Malformed("access_token がありません");
  if (!IsUsableToken(*access_token)) Malformed("access_token が不正です");
  grant.access_token = *access_token;
  if (object.count("token_type") > 0) {
    const std::string* type = StringMember(object, "token_type");
    if (type == nullptr || !EqualsIgnoringAsciiCase(*type, "Bearer")) {
      Malformed("token_type が Bearer ではありません");
    }
  }
  grant.expires_in = ExpiresIn(object);
  if (object.count("refresh_token") > 0) {
    const std::string* refresh_token = StringMember(object, "refresh_token");
    if (refresh_token == nullptr || !IsUsableToken(*refresh_token)) {
      Malformed("refresh_token が不正です");
    }
    grant.refresh_token = *refresh_token;
  }
  return grant;
}

}  // namespace

// Rejects every byte outside 0x21..0x7E whether char is signed or not: with a signed char, bytes
// from 0x80 are negative and fail the first test.
bool IsUsableToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

std::string CleanProviderText(std::string_view text, size_t max_bytes) {
  // The provider's text must not add a line to the report (CR LF, a lone CR
  // or LF), act on a terminal (C0 and C1 controls) or turn the text around
  // it (bidirectional overrides and isolates). The "..." of a cut counts
  // within `max_bytes`.
  return CutWithMark(
      ShowControlsAsQuestionMarks(text, std::string_view::npos, HiddenControls::kUnicode),
      max_bytes, "...");
}

// An "error" member wins over the status, even in a 200 answer. Without one, 429 and 5xx are still
// temporary, any other non-200 status is malformed, and so is a 200 body that is not an object.
// For example, 400 with {"error":"invalid_grant"} gives EIdOAuthError; 502 with an HTML page gives
// EIdOAuthServerError.
TokenGrant InterpretTokenAnswer(const HttpResponse& response,
                                const std::vector<std::string>& secrets) {
  const std::optional<FlatJsonObject> object = ParseFlatJsonObject(response.body);
  const bool temporary = response.status == 429 || response.status >= 500;
  if (object) {
    if (const std::string* error = StringMember(*object, "error")) {
      // Masking runs on the raw text before the cut, so the "..." cannot leave part of a secret
      // unmasked.
      const std::string detail =
          CleanProviderText(Masked(ErrorText(*object, *error), secrets), kMaxProviderText);
      if (temporary) {
        throw EIdOAuthServerError(std::string(kOAuthServerErrorMessage) + "\r\n" +
                                  StatusText(response) + "\r\n" + detail);
      }
      throw EIdOAuthError(std::string(kOAuthErrorMessage) + "\r\n" + detail);
    }
  }
  if (temporary) {
    throw EIdOAuthServerError(std::string(kOAuthServerErrorMessage) + "\r\n" +
                              StatusText(response));
  }
  if (response.status != 200) Malformed(StatusText(response));
  if (!object) Malformed("JSON のオブジェクトとして読めません");
  return GrantOf(*object);
}

}  // namespace brindleport
