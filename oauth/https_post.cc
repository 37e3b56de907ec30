/*
 * Sends one form-encoded POST over TLS to an OAuth token endpoint and reads the HTTP/1.x response.
 * PostForm opens the connection and writes the request built by FormEncode and FormPostRequest. It
 * then hands ReadHttpResponse a ByteFeed that pulls bytes until a single deadline.
 * ReadHttpResponse uses a ResponseReader buffer to read the status line, the headers, and a body
 * framed by chunking, by Content-Length or by the stream's close. Framing or size violations
 * become EIdOAuthInvalidResponse, and other failures become EIdOAuthConnectError.
 */
#include "oauth/https_post.h"

#include <chrono>
#include <cstdint>

#include "base/number.h"
#include "base/text.h"
#include "oauth/oauth_exceptions.h"
#include "transport/io_handler.h"
#include "transport/socket_error.h"
#include "transport/tls/ssl_io_handler_socket_openssl.h"

namespace brindleport {
namespace {

using Clock = std::chrono::steady_clock;

// Interim responses are skipped; a server that sends them forever is not.
constexpr int kMaxInterimResponses = 8;

// The fixed message comes first, and the detail follows on its own line after CR LF.
[[noreturn]] void Malformed(std::string_view detail) {
  throw EIdOAuthInvalidResponse(std::string(kOAuthInvalidResponseMessage) + "\r\n" +
                                std::string(detail));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number of at most `max_digits` digits and nothing else.
std::optional<uint64_t> ParseDecimal(std::string_view text, size_t max_digits) {
  if (text.size() > max_digits) return std::nullopt;
  return ParseDigits(text);
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits at most keeps the value small. Zero and anything above 65535 are refused.
  const std::optional<uint64_t> port = ParseDecimal(text, 5);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// Buffered reading of the response; every limit breach is a malformed answer.
class ResponseReader {
 public:
  explicit ResponseReader(const ByteFeed& feed) : feed_(feed) {}

  // True only before any byte has arrived, which lets ReadHttpResponse tell an empty connection
  // from a broken answer.
  bool AtStart() const { return total_ == 0 && buffer_.empty(); }

  // One line without its LF and a CR before it.
  std::string Line(size_t limit) {
    // Relative to pos_, which More() moves.
    size_t searched = 0;
    for (;;) {
      // Scanning resumes where the last pass stopped, so a long line arriving in small pieces is
      // not searched again from its start.
      const size_t lf = buffer_.find('\n', pos_ + searched);
      if (lf != std::string::npos) {
        // The limit counts the line with its CR but not its LF. With a limit of 10,
        // "0123456789\r\n" fails because lf - pos_ is 11.
        if (lf - pos_ > limit) Malformed("行が長すぎます");
        size_t end = lf;
        // A bare LF also ends a line; a CR is removed only when it comes right before the LF.
        if (end > pos_ && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(pos_, end - pos_);
        pos_ = lf + 1;
        return line;
      }
      // A partial line that is already over the limit fails now instead of buffering further.
      if (buffer_.size() - pos_ > limit) Malformed("行が長すぎます");
      searched = buffer_.size() - pos_;
      if (!More()) Malformed("応答が途中で終わりました");
    }
  }

  std::string Bytes(size_t count) {
    while (buffer_.size() - pos_ < count) {
      if (!More()) Malformed("応答が途中で終わりました");
    }
    std::string bytes = buffer_.substr(pos_, count);
    pos_ += count;
    return bytes;
  }

  // Everything up to the end of the stream.
  std::string Rest(size_t limit) {
    // The size is checked after every receive, so an endless stream fails once it passes the limit
    // rather than filling memory.
    while (More()) {
      if (buffer_.size() - pos_ > limit) Malformed("本文が大きすぎます");
    }
    if (buffer_.size() - pos_ > limit) Malformed("本文が大きすぎます");
    std::string bytes = buffer_.substr(pos_);
    pos_ = buffer_.size();
    return bytes;
  }

 private:
  bool More() {
    if (pos_ > 0) {
      // Consumed bytes are dropped before each receive, so the buffer holds only unread data plus
      // the new receive.
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t before = buffer_.size();
    if (!feed_(&buffer_)) return false;
    total_ += buffer_.size() - before;
    return true;
  }

  const ByteFeed& feed_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t total_ = 0;
};

struct StatusLine {
  int status;
  std::string reason;
};

StatusLine ParseStatusLine(std::string_view line) {
  // "HTTP/1.x 200 OK"; the reason may be empty or missing.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !IsDigit(line[7]) ||
      line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    Malformed("ステータス行が不正です");
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // Codes below 100 are refused here; 1xx codes are skipped by the caller.
  if (status < 100) Malformed("ステータス行が不正です");
  return {status, std::string(line.size() > 13 ? line.substr(13) : std::string_view())};
}

struct Framing {
  bool chunked = false;
  std::optional<uint64_t> content_length;
};

bool IsTokenChar(char c) {
  return c > ' ' && c < 0x7F && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) ==
                                    std::string_view::npos;
}

Framing ReadHeaders(ResponseReader& reader) {
  Framing framing;
  size_t header_bytes = 0;
  for (;;) {
    const std::string line = reader.Line(kMaxHttpLine);
    if (line.empty()) return framing;
    // Two bytes are counted for each line end, whether it was CR LF or a bare LF.
    header_bytes += line.size() + 2;
    if (header_bytes > kMaxHttpHeaderBytes) Malformed("ヘッダーが大きすぎます");
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) Malformed("ヘッダーが不正です");
    const std::string_view name = std::string_view(line).substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) Malformed("ヘッダーが不正です");
    }
    const std::string_view value = TrimBlanks(std::string_view(line).substr(colon + 1));
    if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      // Only the last coding decides how the body ends.
      const size_t comma = value.rfind(',');
      const std::string_view last =
          TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
      framing.chunked = EqualsIgnoringAsciiCase(last, "chunked");
    } else if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
      // Eighteen digits always fit uint64_t. Repeated Content-Length fields must carry the same
      // number.
      const std::optional<uint64_t> length = ParseDecimal(value, 18);
      if (!length || (framing.content_length && *framing.content_length != *length)) {
        Malformed("Content-Length が不正です");
      }
      framing.content_length = length;
    }
  }
}

std::string ReadChunked(ResponseReader& reader) {
  std::string body;
  for (;;) {
    const std::string line = reader.Line(kMaxHttpLine);
    // Chunk extensions after ';' are dropped, so "1A;x=y" gives 26. At most eight hex digits cap a
    // chunk at 0xFFFFFFFF, so body.size() + size cannot overflow.
    const std::string_view size_text = TrimBlanks(std::string_view(line).substr(0, line.find(';')));
    const std::optional<uint64_t> chunk_size =
        size_text.size() > 8 ? std::nullopt : ParseDigits(size_text, 16);
    if (!chunk_size) Malformed("チャンク形式が不正です");
    const uint64_t size = *chunk_size;
    if (size == 0) break;
    if (body.size() + size > kMaxHttpBody) Malformed("本文が大きすぎます");
    body += reader.Bytes(static_cast<size_t>(size));
    // Each chunk's data must be followed directly by an empty line.
    if (!reader.Line(kMaxHttpLine).empty()) Malformed("チャンク形式が不正です");
  }
  // Trailer fields, up to the empty line; their content is not used.
  size_t trailer_bytes = 0;
  for (;;) {
    const std::string line = reader.Line(kMaxHttpLine);
    if (line.empty()) return body;
    trailer_bytes += line.size() + 2;
    if (trailer_bytes > kMaxHttpHeaderBytes) Malformed("ヘッダーが大きすぎます");
  }
}

std::string ReadBody(ResponseReader& reader, int status, const Framing& framing) {
  // These statuses carry no body whatever the headers say. Chunking takes precedence over
  // Content-Length. With neither, the body runs until the peer closes.
  if (status == 204 || status == 304) return {};
  if (framing.chunked) return ReadChunked(reader);
  if (framing.content_length) {
    if (*framing.content_length > kMaxHttpBody) Malformed("本文が大きすぎます");
    return reader.Bytes(static_cast<size_t>(*framing.content_length));
  }
  return reader.Rest(kMaxHttpBody);
}

[[noreturn]] void RaiseConnectFailure(const HttpsUrl& url, const Exception& failure) {
  EIdOAuthConnectError::Cause cause = EIdOAuthConnectError::Cause::kUnreachable;
  // An OpenSSL error is reported as kTls and a failed name lookup as kHostNotFound; anything else
  // counts as kUnreachable.
  if (dynamic_cast<const EIdOpenSSLError*>(&failure) != nullptr) {
    cause = EIdOAuthConnectError::Cause::kTls;
  } else if (IsHostNotFound(failure)) {
    cause = EIdOAuthConnectError::Cause::kHostNotFound;
  }
  throw EIdOAuthConnectError("OAuth トークン エンドポイント " + url.Authority() +
                                 " との通信に失敗しました。\r\n" + failure.ClassName() + ": " +
                                 failure.Message(),
                             cause);
}

// The bytes of the connection as they arrive, all of them before `deadline`.
ByteFeed FeedFrom(TIdIOHandler& io, Clock::time_point deadline) {
  // The lambda holds io by reference, so the feed must not be used after io is gone. PostForm only
  // uses it while io is in scope.
  return [&io, deadline](std::string* buffer) {
    for (;;) {
      std::string taken = io.TakeInput(SIZE_MAX);
      if (!taken.empty()) {
        buffer->append(taken);
        return true;
      }
      // The deadline bounds the whole response, not each read, so each wait gets only the time
      // left.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw EIdReadTimeout(kReadTimeoutMessage);
      const int received = io.FillInputBuffer(false, static_cast<int>(left), false);
      if (received == -1) throw EIdReadTimeout(kReadTimeoutMessage);
      // A receive of nothing with an empty buffer marks the end of the stream, and the feed
      // returns false.
      if (received == 0 && io.InputBuffer().empty()) return false;
    }
  };
}

}  // namespace

std::string HttpsUrl::Authority() const {
  // IPv6 literals get their brackets back, and port 443 is left out. Example: host "::1" with port
  // 8443 gives "[::1]:8443".
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 443 ? name : name + ":" + std::to_string(port);
}

std::optional<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  for (char c : url) {
    // A space, control byte or DEL anywhere refuses the whole URL, so none can reach the request
    // line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  constexpr std::string_view kScheme = "https://";
  if (!StartsWithIgnoringAsciiCase(url, kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find('#'));
  const size_t authority_end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, authority_end);
  HttpsUrl result;
  const std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  // The fragment is already gone. An empty target becomes "/", and a bare query gets "/" in front
  // of it.
  result.target = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest)
                                                          : std::string(rest);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  result.host = std::string(host);
  // With no port given, result.port keeps HttpsUrl's default.
  if (!port.empty()) {
    const std::optional<uint16_t> number = ParsePort(port);
    if (!number) return std::nullopt;
    result.port = *number;
  }
  return result;
}

std::string FormEncode(const FormFields& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Bytes outside the unreserved set become %XX, and a space becomes '+'. Example: "a b&c" becomes
  // "a+b%26c".
  auto append = [&encoded](std::string_view text) {
    for (char c : text) {
      if (IsUnreserved(c)) {
        encoded += c;
      } else if (c == ' ') {
        encoded += '+';
      } else {
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0x0F];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    // Fields are joined with '&' in the iteration order of FormFields.
    if (!encoded.empty()) encoded += '&';
    append(name);
    encoded += '=';
    append(value);
  }
  return encoded;
}

std::string FormPostRequest(const HttpsUrl& url, std::string_view body) {
  std::string request = "POST " + url.target + " HTTP/1.1\r\n";
  request += "Host: " + url.Authority() + "\r\n";
  request += "Content-Type: application/x-www-form-urlencoded\r\n";
  request += "Accept: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close lets the connection's end serve as the body's end when the response has no
  // other framing.
  request += "Connection: close\r\n\r\n";
  request += body;
  return request;
}

HttpResponse ReadHttpResponse(const ByteFeed& feed) {
  ResponseReader reader(feed);
  // At most kMaxInterimResponses + 1 status lines are read. Each 1xx response and its headers are
  // skipped.
  for (int interim = 0; interim <= kMaxInterimResponses; ++interim) {
    std::string line;
    try {
      line = reader.Line(kMaxHttpLine);
    } catch (const EIdOAuthInvalidResponse&) {
      // Nothing at all came back: the connection failed, not the answer.
      if (reader.AtStart()) throw EIdConnClosedGracefully(kConnClosedGracefullyMessage);
      throw;
    }
    const StatusLine status = ParseStatusLine(line);
    const Framing framing = ReadHeaders(reader);
    if (status.status < 200) continue;
    HttpResponse response;
    response.status = status.status;
    response.reason = status.reason;
    response.body = ReadBody(reader, status.status, framing);
    return response;
  }
  Malformed("ステータス行が不正です");
}

HttpResponse PostForm(const HttpsUrl& url, const FormFields& fields, int timeout_ms) {
  TIdSSLIOHandlerSocketOpenSSL io;
  io.SetHost(url.host);
  io.SetPort(url.port);
  io.SetConnectTimeout(timeout_ms);
  io.SetReadTimeout(timeout_ms);
  try {
    io.Open();
    io.Write(FormPostRequest(url, FormEncode(fields)));
    HttpResponse response =
        ReadHttpResponse(FeedFrom(io, Clock::now() + std::chrono::milliseconds(timeout_ms)));
    io.Close();
    return response;
  } catch (const EIdOAuthInvalidResponse&) {
    throw;
  } catch (const Exception& failure) {
    RaiseConnectFailure(url, failure);
  }
}

}  // namespace brindleport
