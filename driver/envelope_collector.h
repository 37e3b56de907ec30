// Takes the SMTP envelope from the message's header section (the lines
// before the first empty line, or the whole message when it has none) as the
// lines stream past, and says which lines to leave out of the message.
//
// The sender is the first address of the first "From:" field. Recipients are
// the addresses of every "To:" field, then every "Cc:" field, then every
// "Bcc:" field. A field is its line plus the continuation lines after it
// (lines that start with a blank or a tab, whatever they hold); blanks may
// stand between a field's name and its colon. Every "Bcc:" field is left out
// of the message with all its lines. Body lines are never looked at.
#ifndef BRINDLEPORT_DRIVER_ENVELOPE_COLLECTOR_H_
#define BRINDLEPORT_DRIVER_ENVELOPE_COLLECTOR_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/mail_transaction.h"

namespace brindleport {

class EnvelopeCollector {
 public:
  // Turns a header line's bytes into UTF-8 text.
  using Decoder = std::function<std::string(std::string_view)>;

  explicit EnvelopeCollector(Decoder decode);

  // Takes the next message line; false when the line must be left out of
  // the message.
  bool Take(std::string_view line);

  // The envelope of the lines taken so far.
  Envelope Finish();

  // False once the empty line that ends the header section was taken.
  bool InHeader() const { return in_header_; }

 private:
  enum class Field { kNone, kFrom, kTo, kCc, kBcc };

  // The field `line` starts, and the length of its name up to the colon.
  Field FieldOf(std::string_view line, size_t* name_length) const;
  void EndField();

  Decoder decode_;
  bool in_header_ = true;
  bool from_seen_ = false;
  Field field_ = Field::kNone;
  std::string collected_;
  std::string sender_;
  std::vector<std::string> to_;
  std::vector<std::string> cc_;
  std::vector<std::string> bcc_;
};

// Address lists are read as RFC 5322 reads them: quoted strings ("...") and
// comments ((...), nested), each with backslash quoted-pairs, hide every
// character that would otherwise split a list or open an address.

// The items of an address list: split at commas outside quoted strings,
// comments and <...>; items empty after trimming are skipped. A group,
// "name: a@x, b@y;", gives the items inside it (none for
// "undisclosed-recipients:;"). The items are views into `text`.
std::vector<std::string_view> SplitAddressList(std::string_view text);

// The address of one item, as written (no conversion): the text strictly
// between the first "<" and the first ">" when "<" comes first, counting
// only those outside quoted strings and comments; otherwise the trimmed
// item. Comments, with the blanks around them, are left out. An item of
// nothing but comments, and a comment left open, come back as written (the
// envelope check refuses them).
std::string ExtractAngleAddress(std::string_view item);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_ENVELOPE_COLLECTOR_H_
