// The reply parser fed through the line transport: any bytes from a server,
// cut into receives of varying sizes, read reply after reply until the
// exchange fails or the bytes run out.
//
// Invariants: every reply that parses has a code in 100..999 or none, and
// one text line per received line; the report of any failure holds no
// control byte but the CR LF line breaks, and is at most 16 KiB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "driver/run.h"
#include "fuzz/fuzz_check.h"
#include "smtp/smtp_client.h"
#include "transport/io_handler_stack.h"

namespace brindleport {
namespace {

// A transport whose peer is the fuzzer's bytes: the first byte sets the
// size of each receive, the rest is what the server sends; then the peer
// closes.
class FuzzedPeer : public TIdIOHandlerStack {
 public:
  explicit FuzzedPeer(std::string_view input) {
    if (!input.empty()) {
      receive_size_ = 1 + static_cast<unsigned char>(input[0]) % 64;
      input.remove_prefix(1);
    }
    input_ = input;
  }
  void Open() override {
    ResetState();
    SetOpened(true);
    open_ = true;
  }
  void Close() noexcept override {
    SetOpened(false);
    open_ = false;
  }

 protected:
  bool HasSocket() const override { return open_; }
  ptrdiff_t RecvRaw(char* buffer, size_t size, int*) override {
    const size_t count = std::min({size, receive_size_, input_.size()});
    std::copy_n(input_.data(), count, buffer);
    input_.remove_prefix(count);
    return static_cast<ptrdiff_t>(count);
  }
  ptrdiff_t SendRaw(const char*, size_t size, int*) override { return static_cast<ptrdiff_t>(size); }
  bool WaitReadable(int) override { return true; }

 private:
  std::string_view input_;
  size_t receive_size_ = 7;
  bool open_ = false;
};

void CheckReport(const Exception& failure) {
  const std::string line = ReportLine(failure);
  FUZZ_CHECK(line.size() <= kMaxReportBytes);
  for (size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte == '\r') {
      FUZZ_CHECK(i + 1 < line.size() && line[i + 1] == '\n');
      ++i;
    } else {
      FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
    }
  }
}

}  // namespace
}  // namespace brindleport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindleport;
  FuzzedPeer peer(std::string_view(reinterpret_cast<const char*>(bytes), size));
  TIdSMTP client;
  client.SetReadTimeout(1000);
  client.SetIOHandler(&peer);
  peer.Open();
  try {
    for (;;) {
      const int16_t code = client.SendCmd("NOOP", {250, 251});
      FUZZ_CHECK(code == 250 || code == 251);
      const TIdReply& reply = client.LastCmdResult();
      FUZZ_CHECK(reply.Code().empty() || (reply.NumericCode() >= 100 && reply.NumericCode() <= 999));
      FUZZ_CHECK(!reply.Text().empty());
    }
  } catch (const Exception& failure) {
    CheckReport(failure);
  }
  return 0;
}
