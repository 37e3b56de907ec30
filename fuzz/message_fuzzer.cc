// Message intake: the line reader, the envelope taken from the header
// section and the removal of Bcc fields, on any bytes as standard input.
//
// Invariants: no command built from the envelope holds CR or LF; the message
// data (the store's wire form and the end-of-data line) ends with CR LF "."
// CR LF and holds that sequence nowhere else; no Bcc field is left in the
// header section that goes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "driver/envelope_address.h"
#include "driver/line_reader.h"
#include "driver/message_intake.h"
#include "driver/message_store.h"
#include "fuzz/fuzz_check.h"
#include "platform/os_linux.h"

namespace brindleport {
namespace {

// A command as it goes out: one line, and the address in its one pair of
// angle brackets.
void CheckCommand(const std::string& command) {
  const std::string wire = EncodeAscii7(command);
  FUZZ_CHECK(wire.find('\r') == std::string::npos && wire.find('\n') == std::string::npos);
  FUZZ_CHECK(wire.find('<') == wire.rfind('<') && wire.find('>') == wire.rfind('>'));
  FUZZ_CHECK(wire.back() == '>');
}

// A header line that starts a Bcc field: "Bcc", blanks, ":".
bool StartsBccField(std::string_view line) {
  if (line.size() < 4 || !StartsWithIgnoringAsciiCase(line, "bcc")) return false;
  size_t i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

void CheckData(const std::string& data) {
  const std::string_view kEnd = "\r\n.\r\n";
  // The data as the transaction sends it.
  const std::string wire = data + std::string(kEnd);
  FUZZ_CHECK(wire.find(kEnd) == wire.size() - kEnd.size());
  // Lines end with CR LF and hold neither byte otherwise; a line "." is
  // only the end.
  bool in_header = true;
  size_t start = 0;
  while (start < data.size()) {
    const size_t lf = data.find('\n', start);
    FUZZ_CHECK(lf != std::string::npos && lf > start && data[lf - 1] == '\r');
    const std::string_view line(data.data() + start, lf - 1 - start);
    FUZZ_CHECK(line.find('\r') == std::string_view::npos);
    FUZZ_CHECK(line != ".");
    if (line.empty()) in_header = false;
    if (in_header) FUZZ_CHECK(!StartsBccField(line));
    start = lf + 1;
  }
}

}  // namespace
}  // namespace brindleport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindleport;
  static std::unique_ptr<Os> os = NewLinuxOs("UTF-8");
  StringByteSource input(std::string_view(reinterpret_cast<const char*>(bytes), size));
  // Never spilled to a file: the fuzzer's inputs are small.
  MessageStore message(*os, SIZE_MAX);
  Envelope envelope;
  try {
    // From a pipe, as a web application's mail function writes it.
    envelope = ReadMessage(
        input, StreamKind::kPipeOrFile, [](std::string_view line) { return std::string(line); },
        &message);
  } catch (const Exception&) {
    return 0;  // a refused message (say, an oversized header) is fine
  }
  // The run sends no command unless every address passes the check.
  bool envelope_passes = true;
  try {
    CheckEnvelope(envelope);
  } catch (const EIdInvalidEnvelopeAddress&) {
    envelope_passes = false;
  }
  if (envelope_passes) {
    CheckCommand("MAIL FROM: <" + envelope.sender + ">");
    for (const std::string& recipient : envelope.recipients) {
      CheckCommand("RCPT TO: <" + recipient + ">");
    }
  }
  std::string data;
  message.ForEachChunk([&data](std::string_view chunk) { data += chunk; });
  CheckData(data);
  return 0;
}
