#include "driver/message_intake.h"

#include "driver/line_reader.h"

namespace brindleport {

Envelope ReadMessage(ByteSource& input, StreamKind kind, const EnvelopeCollector::Decoder& decode,
                     MessageStore* message) {
  LineReader reader(input, kind);
  EnvelopeCollector collector(decode);
  // A header line that spans pieces; the collector needs it whole.
  std::string held;
  uint64_t header_size = 0;
  std::string_view piece;
  bool line_end = false;
  while (reader.NextPiece(&piece, &line_end)) {
    if (!collector.InHeader()) {
      message->AppendPiece(piece, line_end);
      continue;
    }
    // Counted as it goes out: CR LF after each line.
    header_size += piece.size() + (line_end ? 2 : 0);
    if (header_size > kMaxHeaderSectionSize) {
      throw EIdHeaderSectionTooLarge(kHeaderSectionTooLargeMessage);
    }
    if (!line_end) {
      held.append(piece);
      continue;
    }
    std::string_view line = piece;
    if (!held.empty()) line = held.append(piece);
    if (collector.Take(line)) message->Append(line);
    held.clear();
    if (!collector.InHeader()) std::string().swap(held);
  }
  return collector.Finish();
}

}  // namespace brindleport
