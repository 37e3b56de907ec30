// The envelope as it goes out: each address's domain (after its last "@") as
// A-labels, its local part as written. A local part above ASCII can go out
// only in UTF-8, to a server that offers SMTPUTF8.
#ifndef BRINDLEPORT_DRIVER_WIRE_ENVELOPE_H_
#define BRINDLEPORT_DRIVER_WIRE_ENVELOPE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "driver/envelope_address.h"
#include "driver/mail_transaction.h"

namespace brindleport {

// The envelope holds a mailbox in Unicode and the server does not offer
// SMTPUTF8. The message names the address as written.
BRINDLEPORT_DECLARE_EXCEPTION(EIdSMTPUTF8NotOffered, EIdException);

struct WireAddress {
  std::string written;  // as the message or the command line gave it (UTF-8)
  std::string wire;     // what goes between "<" and ">"
  bool needs_smtputf8 = false;
};

struct WireEnvelope {
  WireAddress sender;
  std::vector<WireAddress> recipients;
  DsnRequest dsn;
  // True when any address needs SMTPUTF8.
  bool NeedsSmtpUtf8() const;
  // Throws EIdSMTPUTF8NotOffered for the first address that needs SMTPUTF8.
  void RequireAscii() const;
};

// Throws EIdInvalidEnvelopeAddress, naming the address as written, when it
// is not UTF-8, its domain cannot be converted, or its wire form is longer
// than kMaxEnvelopeAddressLength bytes. ASCII domains stay exactly as
// written.
WireAddress ToWireAddress(std::string_view written, AddressRole role);

// The sender, then every recipient in order; throws for the first that fails.
WireEnvelope ToWireEnvelope(const Envelope& envelope);

// RFC 3461's xtext: "+", "=" and every byte outside 0x21-0x7E as "+XX"
// (upper-case hexadecimal), everything else as it is.
std::string XtextEncode(std::string_view text);

// The MAIL FROM line and one RCPT TO line, with the parameters a server
// offering SMTPUTF8 (`utf8`: the envelope needs it) and DSN (`dsn`) takes.
std::string MailFromCommand(const WireEnvelope& envelope, bool utf8, bool dsn);
std::string RcptToCommand(const WireEnvelope& envelope, const WireAddress& recipient, bool dsn);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_WIRE_ENVELOPE_H_
