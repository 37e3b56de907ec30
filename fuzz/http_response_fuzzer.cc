// The token endpoint's HTTP response reader on any bytes from the peer, cut
// into receives of varying sizes.
//
// Invariants: a response that reads is a final one (status 200 to 999) whose
// reason fits one line and whose body is within the size limit; every other
// input ends with EIdOAuthInvalidResponse, or EIdConnClosedGracefully when
// nothing came at all; and the reader never asks for more after the feed
// said the stream had ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "fuzz/fuzz_check.h"
#include "oauth/https_post.h"
#include "oauth/oauth_exceptions.h"
#include "transport/io_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindleport;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // The first byte sets the size of each receive, the rest is what arrives.
  size_t receive_size = 7;
  if (!input.empty()) {
    receive_size = 1 + static_cast<unsigned char>(input[0]) % 64;
    input.remove_prefix(1);
  }
  bool ended = false;
  const ByteFeed feed = [&](std::string* buffer) {
    FUZZ_CHECK(!ended);
    if (input.empty()) {
      ended = true;
      return false;
    }
    const size_t count = std::min(receive_size, input.size());
    buffer->append(input.substr(0, count));
    input.remove_prefix(count);
    return true;
  };
  try {
    const HttpResponse response = ReadHttpResponse(feed);
    FUZZ_CHECK(response.status >= 200 && response.status <= 999);
    FUZZ_CHECK(response.reason.size() <= kMaxHttpLine);
    FUZZ_CHECK(response.reason.find('\n') == std::string::npos);
    FUZZ_CHECK(response.body.size() <= kMaxHttpBody);
  } catch (const EIdOAuthInvalidResponse&) {
  } catch (const EIdConnClosedGracefully&) {
    FUZZ_CHECK(size <= 1);
  }
  return 0;
}
