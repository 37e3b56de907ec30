/*
 * Checks the byte-level text helpers: trimming of control codes, ASCII-only case folding and
 * comparison, 7-bit encoding and decoding, and Base64. It also checks the two ways of cutting text
 * for display, where control bytes become '?' and cut text ends with a mark.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace brindleport {
namespace {

TEST(TextTest, TrimRemovesOnlyCodesUpToSpace) {
  // The explicit length keeps the final NUL in the view, so NUL, tab, CR and LF are all trimmed
  // from the ends while the inner blank stays.
  EXPECT_EQ(TrimControls(std::string_view("\x01\t a b \r\n\0", 9)), "a b");
  // Bytes above the space code, including those of multibyte characters, are kept even at the
  // ends.
  EXPECT_EQ(TrimControls("\xC2\xA0x\xE3\x80\x80"), "\xC2\xA0x\xE3\x80\x80");
  EXPECT_EQ(TrimControls("   "), "");
}

TEST(TextTest, AsciiUpperCaseLeavesOtherLettersAlone) {
  EXPECT_EQ(AsciiUpperCase("bcc:\xC3\xA9z"), "BCC:\xC3\xA9Z");
}

TEST(TextTest, CaseInsensitiveComparisonsFoldOnlyAsciiLetters) {
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("bcc: x", "BCC:"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("bc", "BCC:"));
  EXPECT_TRUE(EqualsIgnoringAsciiCase("LocalHost", "LOCALHOST"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("LOCALHOSTS", "LOCALHOST"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC3\xA9", "\xC3\x89"));  // é is not É here
}

// A two- or three-byte character gives one '?', and one outside the BMP gives two for its
// surrogate pair. Each invalid byte, and each leftover byte of a truncated sequence, gives one.
TEST(TextTest, Ascii7WritesOneQuestionMarkPerUtf16CodeUnit) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"ascii", "MAIL FROM: <a@b>", "MAIL FROM: <a@b>"},
      {"two-byte", "caf\xC3\xA9", "caf?"},
      {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", "??"},
      {"outside the BMP", "x\xF0\x9F\x98\x80y", "x??y"},
      {"invalid byte", "a\xFF" "b", "a?b"},
      {"truncated sequence", "a\xE6\x97", "a??"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeAscii7(row.in), row.out);
  }
}

TEST(TextTest, Ascii7ReadsHighBytesAsReplacementCharacters) {
  EXPECT_EQ(DecodeAscii7("ok\x80\xFF"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, Base64MatchesRfc4648Vectors) {
  const char* rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(Base64Encode(row[0]), row[1]);
  }
  // 100 bytes make 34 groups of three with the last one padded, so 34 times 4 gives 136
  // characters, with no line breaks added.
  EXPECT_EQ(Base64Encode(std::string(100, 'u')).size(), 136u);
  EXPECT_EQ(Base64Encode("\xFF\xFE"), "//4=");
}

TEST(TextTest, ControlBytesAreShownAsQuestionMarksAndNothingElseChanges) {
  // Only the control bytes change, so an escape sequence keeps its visible text but loses its
  // effect.
  EXPECT_EQ(ShowControlsAsQuestionMarks("\x1b[31mred\x1b]0;t\x07 a\tb\rc\x7f\x01"),
            "?[31mred?]0;t? a?b?c??");
  EXPECT_EQ(ShowControlsAsQuestionMarks("日本語 \uFFFD ok"), "日本語 \uFFFD ok");
}

// C1 controls (U+0085, U+009B), a right-to-left override (U+202E) and an
// isolate (U+2066) hide only in the Unicode mode, which also marks a byte
// that is not UTF-8.
TEST(TextTest, UnicodeModeAlsoHidesC1AndBidirectionalControls) {
  const std::string text = "a\x01 \xC2\x85 \xC2\x9B \xE2\x80\xAE \xE2\x81\xA6 \xFF \xC3\xA9";
  EXPECT_EQ(ShowControlsAsQuestionMarks(text),
            "a? \xC2\x85 \xC2\x9B \xE2\x80\xAE \xE2\x81\xA6 \xFF \xC3\xA9");
  EXPECT_EQ(ShowControlsAsQuestionMarks(text, std::string_view::npos, HiddenControls::kUnicode),
            "a? ? ? ? ? \uFFFD \xC3\xA9");
  EXPECT_EQ(ShowControlsAsQuestionMarks("\xE2\x80\xAE" "abc", 4, HiddenControls::kUnicode),
            "?a...");
}

TEST(TextTest, ShownTextIsCutOnACharacterBoundaryWithAMark) {
  EXPECT_EQ(ShowControlsAsQuestionMarks("ab\x1b" "cd", 3), "ab?...");
  // The limit counts input bytes and leaves the mark out. Each kana is three bytes, so 4 keeps
  // one, 2 keeps none but still adds the mark, and 6 fits with no mark.
  EXPECT_EQ(ShowControlsAsQuestionMarks("あい", 4), "あ...");
  EXPECT_EQ(ShowControlsAsQuestionMarks("あい", 2), "...");
  EXPECT_EQ(ShowControlsAsQuestionMarks("あい", 6), "あい");
}

// Here the mark counts toward the limit: 'abcdefgh' with 6 keeps three letters plus the three-byte
// mark. 'ab' plus CR would also fit, but the cut does not split CR from LF.
TEST(TextTest, CutWithMarkKeepsWholeCharactersAndLineBreaks) {
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string cut;
  } rows[] = {
      {"fits", "abcdef", 6, "abcdef"},
      {"ASCII", "abcdefgh", 6, "abc[.]"},
      {"inside a three-byte character", "a日本", 6, "a[.]"},
      {"after a whole character", "日本語", 7, "日[.]"},
      {"between CR and LF", "ab\r\ncdef", 6, "ab[.]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CutWithMark(row.text, row.max, "[.]"), row.cut);
  }
}

}  // namespace
}  // namespace brindleport
