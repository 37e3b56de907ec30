// The small HTTP/1.1 client a token request needs: one form-encoded POST to
// an https URL over the same verified TLS channel as SMTP (chain, host name,
// TLS 1.2 and later), and the response read back with Content-Length,
// chunked or until the peer closes, within one time limit.
//
// Throws from PostForm: EIdOAuthConnectError (name, connection, TLS,
// time-out) and EIdOAuthInvalidResponse (not an HTTP response, or over the
// size limits below).
#ifndef BRINDLEPORT_OAUTH_HTTPS_POST_H_
#define BRINDLEPORT_OAUTH_HTTPS_POST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindleport {

struct HttpsUrl {
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 443;
  std::string target;  // path and query, starting with "/"

  // "host" or "host:port" as the Host header and reports show it.
  std::string Authority() const;
};

// https://host[:port][/path][?query]; the scheme in any case, a fragment
// dropped. nullopt for any other scheme, user information, an empty host,
// a bad port, or a blank or control byte anywhere.
std::optional<HttpsUrl> ParseHttpsUrl(std::string_view url);

// application/x-www-form-urlencoded: unreserved bytes stay, blanks become
// "+", everything else %XX.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string FormEncode(const FormFields& fields);

// The request's bytes: POST, Host, Content-Type, Accept, Content-Length,
// Connection: close, then `body`.
std::string FormPostRequest(const HttpsUrl& url, std::string_view body);

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
};

// Limits of what is read back; token answers are a few KiB.
inline constexpr size_t kMaxHttpLine = 8192;
inline constexpr size_t kMaxHttpHeaderBytes = 65536;
inline constexpr size_t kMaxHttpBody = 1024 * 1024;

// Appends the next bytes that arrived to `*buffer`; false at the end of the
// stream. May throw (time-out, connection failure).
using ByteFeed = std::function<bool(std::string* buffer)>;

// Reads one final response (interim 1xx responses are skipped). Throws
// EIdOAuthInvalidResponse, and EIdConnClosedGracefully when the stream ends
// before the first byte.
HttpResponse ReadHttpResponse(const ByteFeed& feed);

// Sends the form to `url` and reads the response. The connect, the
// handshake and the whole response each complete within `timeout_ms`.
HttpResponse PostForm(const HttpsUrl& url, const FormFields& fields, int timeout_ms);

}  // namespace brindleport

#endif  // BRINDLEPORT_OAUTH_HTTPS_POST_H_
