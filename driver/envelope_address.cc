#include "driver/envelope_address.h"

#include "base/text.h"

namespace brindleport {
namespace {

bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// True when "(" or ")" stands outside a quoted string: a comment left
// open, or an item that held nothing but comments. Inside quotes they are
// part of a local part.
bool HasBareParenthesis(std::string_view address) {
  bool quoted = false;
  bool escaped = false;
  for (const char c : address) {
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '(' || c == ')')) {
      return true;
    }
  }
  return false;
}

// Why `address` may not be sent, or nullptr.
const char* ProblemOf(std::string_view address, AddressRole role) {
  // The null sender is for bounces; no mailbox is called "".
  if (address.empty() && role == AddressRole::kRecipient) return "空のアドレスです";
  for (const char c : address) {
    if (IsControlByte(c)) return "制御文字を含んでいます";
  }
  if (address.find_first_of("<>") != std::string_view::npos) {
    return "\"<\" または \">\" を含んでいます";
  }
  if (address.size() > kMaxEnvelopeAddressLength) return "256 バイトを超えています";
  if (HasBareParenthesis(address)) return "\"(\" または \")\" を含んでいます";
  return nullptr;
}

}  // namespace

void RefuseEnvelopeAddress(std::string_view address, AddressRole role, std::string_view problem) {
  const char* what = role == AddressRole::kSender ? "送信者" : "受信者";
  throw EIdInvalidEnvelopeAddress(std::string(what) + "アドレスが不正です (" +
                                  std::string(problem) + "): " +
                                  (address.empty() ? std::string("<>") : ShownAddress(address)));
}

void CheckEnvelopeAddress(std::string_view address, AddressRole role) {
  const char* problem = ProblemOf(address, role);
  if (problem != nullptr) RefuseEnvelopeAddress(address, role, problem);
}

void CheckEnvelope(const Envelope& envelope) {
  CheckEnvelopeAddress(envelope.sender, AddressRole::kSender);
  for (const std::string& recipient : envelope.recipients) {
    CheckEnvelopeAddress(recipient, AddressRole::kRecipient);
  }
}

std::string ShownAddress(std::string_view address, size_t limit) {
  return ShowControlsAsQuestionMarks(address, limit);
}

}  // namespace brindleport
