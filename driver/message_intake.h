// Reads the message from standard input in one streaming pass: lines are
// cut, the envelope is taken from the header section, and every line that
// stays in the message goes to the store in its wire form.
#ifndef BRINDLEPORT_DRIVER_MESSAGE_INTAKE_H_
#define BRINDLEPORT_DRIVER_MESSAGE_INTAKE_H_

#include "driver/envelope_collector.h"
#include "driver/mail_transaction.h"
#include "driver/message_store.h"
#include "platform/os.h"

namespace brindleport {

// Reads `input` to its end (or to a Ctrl-Z at a line start) into `message`
// and returns the envelope. Throws what the source and the store throw.
Envelope ReadMessage(ByteSource& input, const EnvelopeCollector::Decoder& decode,
                     MessageStore* message);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_MESSAGE_INTAKE_H_
