#include "smtp/reply.h"

#include <cstdlib>

#include "base/number.h"
#include "base/text.h"

namespace brindleport {
namespace {

// Byte offset just past the first `units` UTF-16 code units of `text`, or
// its end when it is shorter.
size_t OffsetAfterUnits(std::string_view text, size_t units) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < units;) {
    count += NextCodePoint(text, &pos) >= 0x10000 ? 2 : 1;
  }
  return pos;
}

size_t UnitCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    count += NextCodePoint(text, &pos) >= 0x10000 ? 2 : 1;
  }
  return count;
}

// The code unit at `index`, or 0 past the end.
char32_t CharAt(std::string_view text, size_t index) {
  size_t pos = OffsetAfterUnits(text, index);
  return pos < text.size() ? NextCodePoint(text, &pos) : 0;
}

// The characters from the 5th on.
std::string_view TextAfterCode(std::string_view line) {
  return line.substr(OffsetAfterUnits(line, 4));
}

// Whole text is a 64-bit integer: optional sign, then decimal digits or
// hexadecimal digits after "$" or "0x".
bool ConvertsToInt64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  int base = 10;
  if (!text.empty() && text[0] == '$') {
    base = 16, text.remove_prefix(1);
  } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  }
  // Hexadecimal digits may fill all 64 bits; decimal must fit the signed range.
  const uint64_t limit = base == 16 ? UINT64_MAX
                         : negative  ? static_cast<uint64_t>(INT64_MAX) + 1
                                     : static_cast<uint64_t>(INT64_MAX);
  return ParseDigits(text, base, limit).has_value();
}

std::string_view UpToSpace(std::string_view text) {
  return text.substr(0, text.find(' '));
}

}  // namespace

int32_t ReplyIntegerValue(std::string_view text) {
  text = TrimControls(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::optional<uint64_t> magnitude =
      ParseDigits(text, 10, static_cast<uint64_t>(INT32_MAX) + 1);
  if (!magnitude) return 0;
  int64_t value = static_cast<int64_t>(*magnitude);
  if (negative) value = -value;
  if (value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

bool IsValidEnhancedCode(std::string_view text) {
  if (TrimControls(text).empty()) return true;
  const std::string_view word = UpToSpace(text);
  const size_t dot = word.find('.');
  const std::string_view class_part = word.substr(0, dot);
  const std::string_view rest =
      dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
  // Only the first character of the class is tested.
  if (class_part.empty() || (class_part[0] != '2' && class_part[0] != '4' &&
                             class_part[0] != '5')) {
    return false;
  }
  const size_t dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) return false;
  return ConvertsToInt64(rest.substr(0, dot2)) &&
         ConvertsToInt64(rest.substr(dot2 + 1));
}

void TIdSMTPEnhancedCode::SetStatusClass(uint32_t value) {
  if (value != 2 && value != 4 && value != 5) {
    throw EIdSMTPReplyInvalidClass(kInvalidReplyClassMessage);
  }
  status_class_ = value;
}

std::string TIdSMTPEnhancedCode::ReplyAsStr() const {
  if (!available_) return {};
  return std::to_string(status_class_).substr(0, 1) + "." +
         std::to_string(subject_).substr(0, 3) + "." +
         std::to_string(details_).substr(0, 3);
}

void TIdSMTPEnhancedCode::SetReplyAsStr(std::string_view value) {
  if (!IsValidEnhancedCode(value)) {
    throw EIdSMTPReplyInvalidReplyString(kInvalidReplyStringMessage);
  }
  std::string_view word = UpToSpace(value);
  if (word.empty()) {
    available_ = false;
    return;
  }
  // The class is stored as it comes; only Assign checks it.
  size_t dot = word.find('.');
  status_class_ = static_cast<uint32_t>(ReplyIntegerValue(word.substr(0, dot)));
  word = dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
  dot = word.find('.');
  subject_ = static_cast<uint32_t>(ReplyIntegerValue(word.substr(0, dot)));
  word = dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
  details_ = static_cast<uint32_t>(ReplyIntegerValue(word));
  available_ = true;
}

void TIdSMTPEnhancedCode::Assign(const TIdSMTPEnhancedCode& source) {
  SetStatusClass(source.status_class_);
  subject_ = source.subject_;
  details_ = source.details_;
  available_ = source.available_;
}

EIdSMTPReplyError::EIdSMTPReplyError(int error_code,
                                     const TIdSMTPEnhancedCode& enhanced,
                                     std::string message)
    : EIdReplyRFCError(error_code, std::move(message)) {
  enhanced_.Assign(enhanced);
}

void TIdReply::SetCode(std::string_view code) {
  if (code == code_) return;
  if (!CheckIfCodeIsValid(code)) {
    // The candidate is the server's text: no control byte of it may reach
    // the report.
    throw EIdException("リプライ コードが不正です: " + ShowControlsAsQuestionMarks(code));
  }
  Clear();
  code_ = std::string(code);
}

void TIdReply::Clear() {
  code_.clear();
  text_.clear();
}

bool TIdReply::IsEndMarker(std::string_view) const { return false; }

bool TIdReply::CheckIfCodeIsValid(std::string_view) const { return true; }

std::string TIdReply::JoinedText() const {
  std::string joined;
  for (const std::string& line : text_) {
    // The server's text goes into a report shown on a terminal and kept in
    // a log: its control bytes (escape sequences, stray CRs) are neutered.
    joined += ShowControlsAsQuestionMarks(line);
    joined += "\r\n";
  }
  return joined;
}

void TIdReplyRFC::SetFormattedReply(const std::vector<std::string>& lines) {
  Clear();
  if (lines.empty()) return;
  const std::string_view first = lines.front();
  SetCode(TrimControls(first.substr(0, OffsetAfterUnits(first, 3))));
  for (const std::string& line : lines) {
    MutableText().emplace_back(TextAfterCode(line));
  }
}

bool TIdReplyRFC::IsEndMarker(std::string_view line) const {
  return UnitCount(line) < 4 || CharAt(line, 3) == U' ';
}

void TIdReplyRFC::RaiseReplyError() const {
  throw EIdReplyRFCError(NumericCode(), JoinedText());
}

bool TIdReplyRFC::CheckIfCodeIsValid(std::string_view code) const {
  const int32_t value = ReplyIntegerValue(code);
  return (value >= 100 && value <= 999) || TrimControls(code).empty();
}

void TIdReplySMTP::SetFormattedReply(const std::vector<std::string>& lines) {
  Clear();
  if (lines.empty()) return;
  const std::string_view first = lines.front();
  std::string_view code = TrimControls(first.substr(0, OffsetAfterUnits(first, 4)));
  if (UnitCount(code) == 4 && CharAt(code, 3) == U'-') {
    code = code.substr(0, OffsetAfterUnits(code, 3));
  }
  SetCode(code);
  // Only the first line sets the code; the first four characters of later
  // lines are not looked at. The last enhanced code of the reply wins.
  for (const std::string& line : lines) {
    std::string_view text = TextAfterCode(line);
    if (IsValidEnhancedCode(text)) {
      const size_t space = text.find(' ');
      enhanced_code_.SetReplyAsStr(text.substr(0, space));
      text = space == std::string_view::npos ? std::string_view()
                                             : text.substr(space + 1);
    }
    MutableText().emplace_back(text);
  }
}

void TIdReplySMTP::RaiseReplyError() const {
  throw EIdSMTPReplyError(NumericCode(), enhanced_code_, JoinedText());
}

}  // namespace brindleport
