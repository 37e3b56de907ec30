/*
 * Byte-level UTF-8 and ASCII helpers: trimming, masking controls, cutting to a byte limit, ASCII
 * case folding, the 7-bit connection codec and Base64. NextCodePoint and AppendUtf8 are the shared
 * core: the Unicode masking and EncodeAscii7 decode through the first, and the masking and
 * DecodeAscii7 write through the second, so every invalid byte becomes U+FFFD the same way.
 */
#include "base/text.h"

namespace brindleport {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view TrimControls(std::string_view text) {
  // Bytes are compared unsigned, so UTF-8 bytes, all 0x80 and up, are never trimmed.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

std::string ShowControlsAsQuestionMarks(std::string_view text, size_t max_bytes,
                                        HiddenControls hidden) {
  size_t end = text.size();
  if (end > max_bytes) {
    // text[end] exists because end < text.size(); stepping back over continuation bytes moves the
    // cut to a character's start, e.g. a three-byte character at 9..11 with max_bytes 10 is cut at
    // 9.
    end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string shown;
  if (hidden == HiddenControls::kBytes) {
    shown = text.substr(0, end);
    for (char& c : shown) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) c = '?';
    }
  } else {
    const std::string_view kept = text.substr(0, end);
    for (size_t pos = 0; pos < kept.size();) {
      // Invalid bytes come back as U+FFFD, which lies outside every hidden range, so they are
      // written out, not masked.
      const char32_t c = NextCodePoint(kept, &pos);
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
          (c >= 0x2066 && c <= 0x2069)) {
        shown += '?';
      } else {
        AppendUtf8(c, &shown);
      }
    }
  }
  // The "..." follows the cut and is not counted in max_bytes.
  if (end < text.size()) shown += "...";
  return shown;
}

std::string CutWithMark(std::string_view text, size_t max_bytes, std::string_view mark) {
  if (text.size() <= max_bytes) return std::string(text);
  // The mark's bytes come out of the limit: 10 bytes with the mark "..." keep 7 bytes of text; a
  // limit no longer than the mark keeps none.
  size_t end = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
  // Back to the start of a UTF-8 sequence, and off a CR whose LF is cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Keeping the CR without its LF would end the kept text with a bare CR, so both go.
  if (end > 0 && text[end - 1] == '\r' && text[end] == '\n') --end;
  std::string cut(text.substr(0, end));
  cut += mark;
  return cut;
}

std::string AsciiUpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  }
  return true;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

// *pos must be below utf8.size(), since the lead byte is read without a check.
char32_t NextCodePoint(std::string_view utf8, size_t* pos) {
  const auto lead = static_cast<unsigned char>(utf8[*pos]);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Lead bytes 0xC0 and 0xC1 fall to the error branch, as they can only start overlong forms.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  // A sequence cut off by the end gives one U+FFFD for its lead byte; its remaining bytes then
  // each decode as stray continuations.
  if (utf8.size() - *pos < length) {
    ++*pos;
    return kReplacement;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(utf8[*pos + i]);
    if (!IsContinuation(byte)) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh as
      // the next start.
      ++*pos;
      return kReplacement;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    // E0 80 80 decodes to 0, below the 0x800 minimum, and so gives U+FFFD.
    ++*pos;
    return kReplacement;
  }
  *pos += length;
  return value;
}

// The branch is chosen by the value's size, e.g. U+00E9 gives C3 A9.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string EncodeAscii7(std::string_view utf8) {
  std::string bytes;
  bytes.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    const char32_t cp = NextCodePoint(utf8, &pos);
    // Only a real ASCII character is below 0x80 and one byte long; an invalid byte decodes to
    // U+FFFD and becomes a single "?".
    if (cp < 0x80 && pos - start == 1) {
      bytes.push_back(static_cast<char>(cp));
    } else {
      // One "?" per UTF-16 code unit: a surrogate pair gives two.
      bytes.append(cp >= 0x10000 ? 2 : 1, '?');
    }
  }
  return bytes;
}

std::string DecodeAscii7(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      text.push_back(c);
    } else {
      // Each high byte grows to the three bytes of U+FFFD, so the result can be three times the
      // reserved size.
      AppendUtf8(kReplacement, &text);
    }
  }
  return text;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace brindleport
