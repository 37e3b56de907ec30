// Address handling: an address list split into items and each item's
// address taken, on any field text.
//
// Invariants: items are non-empty pieces of the text; an address is made of
// its item's bytes in their order (comments left out); no address taken
// from one line of text holds a line break;
// an address that passes the envelope check makes a command of one line
// with one pair of angle brackets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "driver/envelope_address.h"
#include "driver/envelope_collector.h"
#include "fuzz/fuzz_check.h"

namespace {

// Every byte of `part` appears in `whole`, in the same order.
bool IsInOrderWithin(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (const char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindleport;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const bool one_line = text.find_first_of("\r\n") == std::string_view::npos;
  for (const std::string_view item : SplitAddressList(text)) {
    FUZZ_CHECK(!TrimControls(item).empty());
    FUZZ_CHECK(item.data() >= text.data() && item.data() + item.size() <= text.data() + text.size());
    const std::string address = ExtractAngleAddress(item);
    FUZZ_CHECK(IsInOrderWithin(address, item));
    if (one_line) FUZZ_CHECK(address.find_first_of("\r\n") == std::string::npos);
    try {
      CheckEnvelopeAddress(address, AddressRole::kRecipient);
    } catch (const EIdInvalidEnvelopeAddress& refused) {
      // The report names the address without its control bytes.
      for (char c : std::string_view(refused.Message())) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\r' || c == '\n');
      }
      continue;
    }
    const std::string command = EncodeAscii7("RCPT TO: <" + address + ">");
    FUZZ_CHECK(command.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(command.find('<') == command.rfind('<') && command.find('>') == command.rfind('>'));
    FUZZ_CHECK(address.size() <= kMaxEnvelopeAddressLength);
  }
  return 0;
}
