/*
 * Turns an envelope's addresses into the text that goes between the angle brackets of MAIL FROM
 * and RCPT TO, then builds those command lines. ToWireEnvelope runs ToWireAddress over the sender
 * and then each recipient, so the first refused address stops the whole envelope. Each WireAddress
 * keeps its written text for messages, its wire form and whether its local part needs SMTPUTF8.
 * NeedsSmtpUtf8 and RequireAscii read those flags after conversion.
 */
#include "driver/wire_envelope.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "platform/idna.h"

namespace brindleport {
namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Letters, digits, hyphens and dots: all an A-label domain may hold. The
// mapping turns full-width forms into ASCII (U+FF1E into ">", U+3000 into a
// space), which must not reach a command line.
bool IsLdhDomain(std::string_view domain) {
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
  });
}

bool IsUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // An invalid byte decodes to U+FFFD and advances by one; the real U+FFFD
    // takes three bytes.
    if (NextCodePoint(text, &pos) == 0xFFFD && pos - start == 1) return false;
  }
  return true;
}

const char* RoleName(AddressRole role) {
  return role == AddressRole::kSender ? "送信者" : "受信者";
}

// Never returns, so callers need no code after a refusal. The message holds the role's name, the
// problem and the address as written, passed through ShownAddress.
[[noreturn]] void Refuse(std::string_view written, AddressRole role, const char* problem) {
  throw EIdInvalidEnvelopeAddress(std::string(RoleName(role)) + "アドレスが不正です (" +
                                  problem + "): " + ShownAddress(written));
}

}  // namespace

WireAddress ToWireAddress(std::string_view written, AddressRole role) {
  WireAddress address;
  address.written = std::string(written);
  // An all-ASCII address goes out byte for byte, with no IDNA step and no SMTPUTF8.
  if (IsAscii(written)) {
    address.wire = address.written;
    return address;
  }
  if (!IsUtf8(written)) Refuse(written, role, "UTF-8 として不正なバイトを含んでいます");
  const size_t at = written.rfind('@');
  const std::string_view local = at == std::string_view::npos ? written : written.substr(0, at);
  address.wire = std::string(local);
  address.needs_smtputf8 = !IsAscii(local);
  if (at != std::string_view::npos) {
    const std::string_view domain = written.substr(at + 1);
    if (IsAscii(domain)) {
      address.wire += "@" + std::string(domain);
    } else {
      const std::optional<std::string> ascii = DomainToAscii(domain);
      // A converted domain is refused unless it holds only letters, digits, hyphens and dots.
      if (!ascii || !IsLdhDomain(*ascii)) {
        Refuse(written, role, "ドメインを IDNA の A ラベルに変換できません");
      }
      address.wire += "@" + *ascii;
    }
  }
  // The length is checked on the converted form, because A-labels are longer than the Unicode
  // labels they replace.
  if (address.wire.size() > kMaxEnvelopeAddressLength) {
    Refuse(written, role, "A ラベルに変換すると 256 バイトを超えます");
  }
  return address;
}

WireEnvelope ToWireEnvelope(const Envelope& envelope) {
  WireEnvelope wire;
  wire.dsn = envelope.dsn;
  wire.sender = ToWireAddress(envelope.sender, AddressRole::kSender);
  wire.recipients.reserve(envelope.recipients.size());
  for (const std::string& recipient : envelope.recipients) {
    wire.recipients.push_back(ToWireAddress(recipient, AddressRole::kRecipient));
  }
  return wire;
}

// Example: "a+b c" becomes "a+2Bb+20c". Bytes are handled one at a time, so a multi-byte character
// yields one +XX per byte.
std::string XtextEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '+' || c == '=') {
      encoded += '+';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string MailFromCommand(const WireEnvelope& envelope, bool utf8, bool dsn) {
  // Parameters follow in a fixed order: SMTPUTF8, RET, ENVID. RET goes out as stored, while ENVID
  // is xtext-encoded.
  std::string line = "MAIL FROM: <" + envelope.sender.wire + ">";
  if (utf8) line += " SMTPUTF8";
  if (dsn && !envelope.dsn.ret.empty()) line += " RET=" + envelope.dsn.ret;
  if (dsn && !envelope.dsn.envid.empty()) line += " ENVID=" + XtextEncode(envelope.dsn.envid);
  return line;
}

std::string RcptToCommand(const WireEnvelope& envelope, const WireAddress& recipient, bool dsn) {
  std::string line = "RCPT TO: <" + recipient.wire + ">";
  // The single envelope-wide NOTIFY value goes on every recipient's line, and only when DSN is
  // offered.
  if (dsn && !envelope.dsn.notify.empty()) line += " NOTIFY=" + envelope.dsn.notify;
  return line;
}

bool WireEnvelope::NeedsSmtpUtf8() const {
  return sender.needs_smtputf8 ||
         std::any_of(recipients.begin(), recipients.end(),
                     [](const WireAddress& a) { return a.needs_smtputf8; });
}

void WireEnvelope::RequireAscii() const {
  // Returns quietly for an ASCII address, so the sender is checked first and then the recipients
  // in order.
  auto refuse = [](const WireAddress& address, AddressRole role) {
    if (!address.needs_smtputf8) return;
    throw EIdSMTPUTF8NotOffered(
        "サーバーが SMTPUTF8 に対応していないため、ASCII 以外の文字を含む" +
        std::string(RoleName(role)) + "アドレスは送れません: " + ShownAddress(address.written));
  };
  refuse(sender, AddressRole::kSender);
  for (const WireAddress& recipient : recipients) refuse(recipient, AddressRole::kRecipient);
}

}  // namespace brindleport
