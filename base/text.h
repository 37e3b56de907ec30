// Text helpers shared by every layer. Text inside the program is UTF-8 in
// std::string; bytes from outside are converted at the edges (standard
// streams and files by the platform layer, the connection by the 7-bit
// encoding below).
#ifndef BRINDLEPORT_BASE_TEXT_H_
#define BRINDLEPORT_BASE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace brindleport {

// Removes every leading and trailing character with a code of U+0020 or
// below. Other white space (U+00A0, U+3000) stays.
std::string_view TrimControls(std::string_view text);

// Which characters ShowControlsAsQuestionMarks hides.
enum class HiddenControls {
  // The control bytes: below 0x20, and 0x7F. Every other byte stays as it
  // is, UTF-8 or not.
  kBytes,
  // Also the C1 controls and the bidirectional overrides and isolates, which
  // turn the text around them. The text is read as UTF-8: a byte that is not
  // becomes U+FFFD. For a remote party's text shown within a line.
  kUnicode,
};

// What a caller or a peer wrote, made fit for a report, a terminal or a log:
// every control shown as "?", so escape sequences and stray line breaks
// cannot act there. Text longer than `max_bytes` is cut there, back to the
// start of a UTF-8 character, and "..." is added.
std::string ShowControlsAsQuestionMarks(std::string_view text,
                                        size_t max_bytes = std::string_view::npos,
                                        HiddenControls hidden = HiddenControls::kBytes);

// `text` cut to at most `max_bytes` bytes including `mark`, which then ends
// it; the cut never splits a UTF-8 sequence or a CR LF pair. Text that fits
// comes back unchanged.
std::string CutWithMark(std::string_view text, size_t max_bytes, std::string_view mark);

// Upper-cases the ASCII letters a to z only.
std::string AsciiUpperCase(std::string_view text);

// Comparisons in which only the ASCII letters ignore case.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at `*pos` and advances past it. A byte that
// does not start a valid sequence gives U+FFFD and advances by one byte.
char32_t NextCodePoint(std::string_view utf8, size_t* pos);

// Appends the UTF-8 form of `code_point` to `out`.
void AppendUtf8(char32_t code_point, std::string* out);

// The connection's 7-bit encoding. Writing: characters up to U+007F stay,
// every other UTF-16 code unit becomes "?" (so a character outside the BMP
// becomes "??"; an invalid UTF-8 byte becomes one "?").
std::string EncodeAscii7(std::string_view utf8);
// Reading: bytes up to 0x7F stay, every byte from 0x80 up becomes U+FFFD.
std::string DecodeAscii7(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding), no line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace brindleport

#endif  // BRINDLEPORT_BASE_TEXT_H_
