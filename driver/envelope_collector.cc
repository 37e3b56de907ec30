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

// Follows quoted strings ("...") and comments ((...), nested), each with
// backslash quoted-pairs, through an address text one byte at a time.
class AddressLexer {
 public:
  // Takes the next byte; true when it stands outside every quoted string and
  // comment and is none of their delimiters.
  bool Take(char c) {
    if (escaped_) {
      escaped_ = false;
      return false;
    }
    if (quoted_) {
      if (c == '\\') escaped_ = true;
      if (c == '"') quoted_ = false;
      return false;
    }
    if (comment_depth_ > 0) {
      if (c == '\\') escaped_ = true;
      if (c == '(') ++comment_depth_;
      if (c == ')') --comment_depth_;
      return false;
    }
    if (c == '"') quoted_ = true;
    if (c == '(') comment_depth_ = 1;
    return !quoted_ && comment_depth_ == 0;
  }

  bool InComment() const { return comment_depth_ > 0; }

 private:
  bool quoted_ = false;
  bool escaped_ = false;
  size_t comment_depth_ = 0;
};

// `text` without its comments and the blanks around each, so that
// "a (x) @ (y) b" reads "a@b" as RFC 5322's folding white space does. A
// comment left open stays, as written, for the envelope check to refuse.
std::string WithoutComments(std::string_view text) {
  std::string out;
  AddressLexer lexer;
  size_t comment_start = 0;
  std::string blanks_before;
  bool after_comment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool was_in_comment = lexer.InComment();
    const bool plain = lexer.Take(c);
    if (!was_in_comment && lexer.InComment()) {
      comment_start = i;
      const size_t kept = out.find_last_not_of(" \t") + 1;  // 0 when all blank
      blanks_before = out.substr(kept);
      out.resize(kept);
    }
    if (lexer.InComment() || was_in_comment) {
      after_comment = !lexer.InComment();
      continue;
    }
    if (after_comment && plain && IsBlank(c)) continue;
    after_comment = false;
    out += c;
  }
  if (lexer.InComment()) out += blanks_before + std::string(text.substr(comment_start));
  return out;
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
  AddressLexer lexer;
  bool angled = false;
  bool in_group = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!lexer.Take(c)) continue;
    if (angled) {
      if (c == '>') angled = false;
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
  size_t open = std::string_view::npos;
  size_t close = std::string_view::npos;
  AddressLexer lexer;
  for (size_t i = 0; i < item.size() && close == std::string_view::npos; ++i) {
    if (!lexer.Take(item[i])) continue;
    if (item[i] == '<' && open == std::string_view::npos) open = i;
    if (item[i] == '>') close = i;
  }
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    // Blanks inside the brackets stay: the caller wrote them.
    return WithoutComments(item.substr(open + 1, close - open - 1));
  }
  std::string bare(TrimControls(WithoutComments(item)));
  // Nothing but comments: no address. The item as written goes on, for the
  // envelope check to refuse, rather than an empty text that would be the
  // null sender.
  return bare.empty() ? std::string(item) : bare;
}

}  // namespace brindleport
