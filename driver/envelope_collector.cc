#include "driver/envelope_collector.h"

#include "base/text.h"

namespace brindleport {
namespace {

constexpr std::string_view kFromName = "FROM:";
constexpr std::string_view kToName = "TO:";
constexpr std::string_view kCcName = "CC:";
constexpr std::string_view kBccName = "BCC:";

// Removes every occurrence of the field name, left to right, without
// overlap, in place: a field can be as large as a malformed message. Comparing
// ASCII letters alone is the full Unicode upper-case comparison here: no
// other character upper-cases to a letter of these names (only U+0131 and
// U+017F map into ASCII, onto I and S).
void RemoveFieldName(std::string* text, std::string_view name) {
  size_t out = 0;
  size_t in = 0;
  while (in < text->size()) {
    if (StartsWithIgnoringAsciiCase(std::string_view(*text).substr(in), name)) {
      in += name.size();
    } else {
      (*text)[out++] = (*text)[in++];
    }
  }
  text->resize(out);
}

}  // namespace

EnvelopeCollector::EnvelopeCollector(Decoder decode) : decode_(std::move(decode)) {}

EnvelopeCollector::Field EnvelopeCollector::FieldOf(std::string_view line) const {
  if (StartsWithIgnoringAsciiCase(line, kFromName)) return from_seen_ ? Field::kNone : Field::kFrom;
  if (StartsWithIgnoringAsciiCase(line, kToName)) return Field::kTo;
  if (StartsWithIgnoringAsciiCase(line, kCcName)) return Field::kCc;
  if (StartsWithIgnoringAsciiCase(line, kBccName)) return Field::kBcc;
  return Field::kNone;
}

bool EnvelopeCollector::Take(std::string_view line) {
  if (!in_header_) return true;
  if (line.empty()) {
    EndField();
    in_header_ = false;
    return true;
  }
  if (field_ != Field::kNone) {
    const std::string text = decode_(line);
    const std::string_view trimmed = TrimControls(text);
    if (!trimmed.empty() && trimmed.find(':') == std::string_view::npos) {
      collected_.append(trimmed);
      return field_ != Field::kBcc;
    }
    EndField();
  }
  field_ = FieldOf(line);
  if (field_ == Field::kNone) return true;
  if (field_ == Field::kFrom) from_seen_ = true;
  collected_ = TrimControls(decode_(line));
  return field_ != Field::kBcc;
}

void EnvelopeCollector::EndField() {
  std::string_view name;
  std::vector<std::string>* recipients = nullptr;
  switch (field_) {
    case Field::kNone: return;
    case Field::kFrom: name = kFromName; break;
    case Field::kTo: name = kToName, recipients = &to_; break;
    case Field::kCc: name = kCcName, recipients = &cc_; break;
    case Field::kBcc: name = kBccName, recipients = &bcc_; break;
  }
  RemoveFieldName(&collected_, name);
  const std::vector<std::string_view> items = SplitAddressList(TrimControls(collected_));
  if (recipients != nullptr) {
    for (std::string_view item : items) recipients->push_back(ExtractAngleAddress(item));
  } else if (!items.empty()) {
    sender_ = ExtractAngleAddress(items.front());
  }
  field_ = Field::kNone;
  std::string().swap(collected_);
}

Envelope EnvelopeCollector::Finish() {
  EndField();
  Envelope envelope;
  envelope.sender = sender_;
  envelope.recipients = to_;
  envelope.recipients.insert(envelope.recipients.end(), cc_.begin(), cc_.end());
  envelope.recipients.insert(envelope.recipients.end(), bcc_.begin(), bcc_.end());
  return envelope;
}

std::vector<std::string_view> SplitAddressList(std::string_view text) {
  std::vector<std::string_view> items;
  auto add = [&items](std::string_view item) {
    if (!TrimControls(item).empty()) items.emplace_back(item);
  };
  bool quoted = false;
  bool escaped = false;
  bool angled = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (angled) {
      if (c == '>') angled = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      angled = true;
    } else if (c == ',') {
      add(text.substr(start, i - start));
      start = i + 1;
    }
  }
  add(text.substr(start));
  return items;
}

std::string ExtractAngleAddress(std::string_view item) {
  item = TrimControls(item);
  const size_t open = item.find('<');
  const size_t close = item.find('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(item.substr(open + 1, close - open - 1));
  }
  return std::string(item);
}

}  // namespace brindleport
