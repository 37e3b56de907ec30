// Reads the message from standard input in one streaming pass: lines are
// cut, the envelope is taken from the header section, and every line that
// stays in the message goes to the store in its wire form.
#ifndef BRINDLEPORT_DRIVER_MESSAGE_INTAKE_H_
#define BRINDLEPORT_DRIVER_MESSAGE_INTAKE_H_

#include <cstdint>

#include "base/exception.h"
#include "driver/envelope_collector.h"
#include "driver/mail_transaction.h"
#include "driver/message_store.h"
#include "platform/os.h"

namespace brindleport {

// The header section is held a line at a time for the envelope; beyond this
// size it is refused rather than held.
inline constexpr uint64_t kMaxHeaderSectionSize = 16 * 1024 * 1024;

// The message's header section is larger than kMaxHeaderSectionSize.
BRINDLEPORT_DECLARE_EXCEPTION(EIdHeaderSectionTooLarge, EIdException);
inline constexpr char kHeaderSectionTooLargeMessage[] =
    "メッセージのヘッダー部が大きすぎます (16 MiB を超えています)";

// Reads `input` to its end (at a console: or to a Ctrl-Z at a line start)
// into `message` and returns the envelope. `kind` is what the input is
// connected to. Body lines go to the store in pieces, so memory does not
// grow with a line's length. Throws EIdHeaderSectionTooLarge, and what the
// source and the store throw.
Envelope ReadMessage(ByteSource& input, StreamKind kind, const EnvelopeCollector::Decoder& decode,
                     MessageStore* message);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_MESSAGE_INTAKE_H_
