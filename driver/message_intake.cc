#include "driver/message_intake.h"

#include "driver/line_reader.h"

namespace brindleport {

Envelope ReadMessage(ByteSource& input, const EnvelopeCollector::Decoder& decode,
                     MessageStore* message) {
  LineReader reader(input);
  EnvelopeCollector collector(decode);
  std::string_view line;
  while (reader.NextLine(&line)) {
    if (collector.Take(line)) message->Append(line);
  }
  return collector.Finish();
}

}  // namespace brindleport
