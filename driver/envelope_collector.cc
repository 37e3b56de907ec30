#include "driver/envelope_collector.h"

#include "base/text.h"

namespace brindleport {
namespace {

constexpr std::string_view kFromName = "FROM:";
constexpr std::string_view kToName = "TO:";
constexpr std::string_view kCcName = "CC:";
constexpr std::string_view kBccName = "BCC:";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The length of `name` (given with its colon) at the start of `line`, with
// any blanks before the colon ("Bcc : x" is a Bcc field too); 0 when the
// line does not start that field.
size_t FieldNameLength(std::string_view line, std::string_view name) {
  const std::string_view bare = name.substr(0, name.size() - 1);
  if (!StartsWithIgnoringAsciiCase(line, bare)) return 0;
  size_t end = bare.size();
  while (end < line.size() && IsBlank(line[end])) ++end;
  return end < line.size() && line[end] == ':' ? end + 1 : 0;
}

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

EnvelopeCollector::Field EnvelopeCollector::FieldOf(std::string_view line,
                                                    size_t* name_length) const {
  const struct {
    std::string_view name;
    Field field;
  } fields[] = {{kFromName, Field::kFrom}, {kToName, Field::kTo}, {kCcName, Field::kCc},
                {kBccName, Field::kBcc}};
  for (const auto& candidate : fields) {
    *name_length = FieldNameLength(line, candidate.name);
    if (*name_length == 0) continue;
    // Only the first From field gives the sender.
    if (candidate.field == Field::kFrom && from_seen_) return Field::kNone;
    return candidate.field;
  }
  return Field::kNone;
}

bool EnvelopeCollector::Take(std::string_view line) {
  if (!in_header_) return true;
  if (line.empty()) {
    EndField();
    in_header_ = false;
    return true;
  }
  // Only a line that starts with a blank continues a field, whatever it
  // holds: a folded Bcc line with a ":" in it is still part of the Bcc.
  if (field_ != Field::kNone && IsBlank(line.front())) {
    collected_.append(TrimControls(decode_(line)));
    return field_ != Field::kBcc;
  }
  EndField();
  size_t name_length = 0;
  field_ = FieldOf(line, &name_length);
  if (field_ == Field::kNone) return true;
  if (field_ == Field::kFrom) from_seen_ = true;
  // The name is ASCII, so the bytes after it decode on their own.
  collected_ = TrimControls(decode_(line.substr(name_length)));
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
  bool in_group = false;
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
    } else if (c == ':' && !in_group) {
      // "name:" opens a group; the name is no address.
      in_group = true;
      start = i + 1;
    } else if (c == ';' && in_group) {
      add(text.substr(start, i - start));
      in_group = false;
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
