// The check every envelope address passes before anything is sent: message
// text (or a caller's argument) must never add parameters or bytes to a
// MAIL FROM or RCPT TO command.
#ifndef BRINDLEPORT_DRIVER_ENVELOPE_ADDRESS_H_
#define BRINDLEPORT_DRIVER_ENVELOPE_ADDRESS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "driver/mail_transaction.h"

namespace brindleport {

// An envelope address that would change what its command does. The message
// names the role, the problem and the address (control bytes shown as "?",
// a long address cut).
BRINDLEPORT_DECLARE_EXCEPTION(EIdInvalidEnvelopeAddress, EIdException);

// The longest path RFC 5321 allows, in bytes.
inline constexpr size_t kMaxEnvelopeAddressLength = 256;

enum class AddressRole { kSender, kRecipient };

// Throws EIdInvalidEnvelopeAddress when `address` (UTF-8) holds a control
// byte (below 0x20, or 0x7F), "<" or ">", or "(" or ")" outside a quoted
// string, or is longer than kMaxEnvelopeAddressLength bytes. The empty
// address passes only as the sender: it is the null sender.
void CheckEnvelopeAddress(std::string_view address, AddressRole role);

// Throws EIdInvalidEnvelopeAddress for `address`, naming `problem`.
[[noreturn]] void RefuseEnvelopeAddress(std::string_view address, AddressRole role,
                                        std::string_view problem);

// The sender, then every recipient in order; throws for the first that
// fails.
void CheckEnvelope(const Envelope& envelope);

// `address` made safe to show in a report: control bytes as "?", cut after
// `limit` bytes (on a character boundary) with "..." added.
std::string ShownAddress(std::string_view address, size_t limit = 64);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_ENVELOPE_ADDRESS_H_
