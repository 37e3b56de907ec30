// The reply model in memory: end of a reply, parse, enhanced status codes,
// reply errors.
#include "smtp/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/raises.h"

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

TEST(ReplyEndMarkerTest, FourthCharacterSpaceOrShortLineEndsTheReply) {
  struct Row {
    const char* line;
    bool ends;
  };
  const Row rows[] = {
      {"250 OK", true},  {"250-First", false}, {"354", true},
      {"25", true},      {"", true},           {"250OK", false},
      {"2500 x", false}, {"hello", false},     {"250 ", true},
      // Received bytes above 0x7F arrive as U+FFFD, one character each.
      {"25\uFFFD", true}, {"25\uFFFD ok", true}, {"\uFFFD\uFFFD\uFFFDx", false},
  };
  TIdReplySMTP reply;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(reply.IsEndMarker(row.line), row.ends);
  }
}

// The code is taken from the first line only. The text is each line after its first four
// characters, and an enhanced code is split off only when it is valid; when several lines carry
// one, the last is kept. Fields longer than three digits are cut to three, so 5.1234.56789 gives
// 5.123.567.
TEST(ReplyParseTest, CodeTextAndEnhancedCodeOfWellFormedReplies) {
  struct Row {
    const char* name;
    Lines lines;
    const char* code;
    Lines text;
    bool available;
    const char* enhanced;
  };
  const Row rows[] = {
      {"single line", {"250 OK"}, "250", {"OK"}, false, ""},
      {"two lines", {"250-First", "250 Second"}, "250", {"First", "Second"}, false, ""},
      {"enhanced, last wins", {"250-2.1.0 a", "250 2.1.5 b"}, "250", {"a", "b"}, true, "2.1.5"},
      {"code only", {"354"}, "354", {""}, false, ""},
      {"enhanced only", {"250 2.0.0"}, "250", {""}, true, "2.0.0"},
      {"later codes unread", {"250-a", "550 b"}, "250", {"a", "b"}, false, ""},
      {"no valid enhanced code", {"250 2.5 text"}, "250", {"2.5 text"}, false, ""},
      {"four fields", {"250 4.2.1.3 text"}, "250", {"4.2.1.3 text"}, false, ""},
      {"class 3", {"250 3.1.0 x"}, "250", {"3.1.0 x"}, false, ""},
      {"long fields", {"550 5.1234.56789 x"}, "550", {"x"}, true, "5.123.567"},
      {"replacement character", {"250 caf\uFFFD"}, "250", {"caf\uFFFD"}, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TIdReplySMTP reply;
    reply.SetFormattedReply(row.lines);
    EXPECT_EQ(reply.Code(), row.code);
    EXPECT_EQ(reply.Text(), row.text);
    EXPECT_EQ(reply.EnhancedCode().Available(), row.available);
    EXPECT_EQ(reply.EnhancedCode().ReplyAsStr(), row.enhanced);
  }
}

// The enhanced code survives both Clear and a reply that has text but no code. A reply with no
// text clears Available but keeps the fields, so class 2 and subject 1 of the old 2.1.5 remain.
TEST(ReplyParseTest, EnhancedCodeCarriesOverUntilALineSetsOrClearsIt) {
  TIdReplySMTP reply;
  reply.SetFormattedReply({"250 2.1.5 ok"});
  reply.SetFormattedReply({"250 OK"});  // no code, has text: kept
  EXPECT_EQ(reply.EnhancedCode().ReplyAsStr(), "2.1.5");
  reply.Clear();
  EXPECT_TRUE(reply.EnhancedCode().Available());
  reply.SetFormattedReply({"354"});  // no text: cleared
  EXPECT_FALSE(reply.EnhancedCode().Available());
  EXPECT_EQ(reply.EnhancedCode().StatusClass(), 2u);
  EXPECT_EQ(reply.EnhancedCode().Subject(), 1u);
}

// The candidate code is the first three characters, plus the fourth when it is not a space; '099'
// and '000' also fail because they are below 100. After the throw, the code and text are empty but
// the earlier enhanced code is kept.
TEST(ReplyParseTest, BadCodeIsRejectedAndLeavesTheReplyCleared) {
  struct Row {
    Lines lines;
    const char* candidate;
  };
  const Row rows[] = {
      {{"250OK", "250 x"}, "250O"}, {{"099 x"}, "099"},   {{"000 x"}, "000"},
      {{"abc"}, "abc"},             {{"2500 x", "250 y"}, "2500"},
      {{"hello", "250 y"}, "hell"}, {{"1000"}, "1000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.candidate);
    TIdReplySMTP reply;
    reply.SetFormattedReply({"250 2.1.5 earlier"});
    EXPECT_TRUE(Raises<EIdException>([&] { reply.SetFormattedReply(row.lines); },
                                     "EIdException",
                                     std::string("リプライ コードが不正です: ") + row.candidate));
    EXPECT_EQ(reply.Code(), "");
    EXPECT_TRUE(reply.Text().empty());
    EXPECT_EQ(reply.EnhancedCode().ReplyAsStr(), "2.1.5");
  }
}

// SetCode accepts 100, 999 and the empty code, and two digits throw. An empty line list gives an
// empty code whose NumericCode is 0.
TEST(ReplyParseTest, CodeCheckAcceptsHundredToNineHundredNinetyNineOrBlank) {
  TIdReplySMTP reply;
  reply.SetCode("100");
  reply.SetCode("999");
  reply.SetCode("");
  reply.SetFormattedReply({});
  EXPECT_EQ(reply.Code(), "");
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_THROW(reply.SetCode("99"), EIdException);
}

// TIdReplyRFC does not split off an enhanced code, so '2.1.0 a' stays in the text, where
// TIdReplySMTP would remove it.
TEST(ReplyParseTest, RfcReplyKeepsTheTextWhole) {
  TIdReplyRFC reply;
  reply.SetFormattedReply({"250-2.1.0 a", "250 b"});
  EXPECT_EQ(reply.Code(), "250");
  EXPECT_EQ(reply.Text(), (Lines{"2.1.0 a", "b"}));
}

// The message is the text lines with their enhanced codes removed, each ending in CRLF, and
// ErrorCode is the numeric reply code. The caught error is examined below through the optional
// passed to Raises.
TEST(ReplyErrorTest, SmtpReplyErrorCarriesCodeEnhancedCodeAndTextLines) {
  TIdReplySMTP reply;
  reply.SetFormattedReply({"550-5.7.1 Relaying denied", "550 5.7.1 see policy"});
  std::optional<EIdSMTPReplyError> error;
  EXPECT_TRUE(Raises<EIdSMTPReplyError>([&] { reply.RaiseReplyError(); },
                                        "EIdSMTPReplyError",
                                        "Relaying denied\r\nsee policy\r\n", &error));
  EXPECT_EQ(error->ErrorCode(), 550);
  EXPECT_TRUE(error->EnhancedCode().Available());
  EXPECT_EQ(error->EnhancedCode().ReplyAsStr(), "5.7.1");
  EXPECT_EQ(reply.Code(), "550");  // the reply stays readable
}

// The server's text reaches a terminal and a log through the report: its
// control bytes are shown as "?", the reply itself keeps them.
TEST(ReplyErrorTest, ControlBytesOfTheServerTextAreShownAsQuestionMarks) {
  TIdReplySMTP reply;
  reply.SetFormattedReply({"550-5.7.1 \x1b[2J\x1b]0;owned\x07 denied", "550 a\rb\tc 日本語"});
  // Text() keeps the raw ESC, BEL, CR and tab bytes; they become '?' only in the raised error's
  // message.
  EXPECT_EQ(reply.Text(), (Lines{"\x1b[2J\x1b]0;owned\x07 denied", "a\rb\tc 日本語"}));
  EXPECT_TRUE(Raises<EIdSMTPReplyError>([&] { reply.RaiseReplyError(); }, "EIdSMTPReplyError",
                                        "?[2J?]0;owned? denied\r\na?b?c 日本語\r\n"));
  // The invalid-code message escapes the same way, so the candidate of '2', ESC, '[' and 'm'
  // appears as '2?[m'.
  EXPECT_TRUE(Raises<EIdException>([&] { reply.SetFormattedReply({"2\x1b[m"}); }, "EIdException",
                                   "リプライ コードが不正です: 2?[m"));
}

// '25.1.0' is accepted as an enhanced code with class 25. Because 25 is outside 2, 4 and 5,
// raising the reply error throws EIdSMTPReplyInvalidClass instead.
TEST(ReplyErrorTest, ClassOutsideTwoFourFiveReplacesTheReplyError) {
  TIdReplySMTP reply;
  reply.SetFormattedReply({"250 25.1.0 ok"});
  EXPECT_EQ(reply.EnhancedCode().StatusClass(), 25u);
  EXPECT_TRUE(Raises<EIdSMTPReplyInvalidClass>([&] { reply.RaiseReplyError(); },
                                               "EIdSMTPReplyInvalidClass",
                                               "Invalid Reply Class."));
}

// The RFC reply raises its own class with the same message form, text lines ending in CRLF, and
// with the reply code as ErrorCode.
TEST(ReplyErrorTest, RfcReplyRaisesItsOwnClass) {
  TIdReplyRFC reply;
  reply.SetFormattedReply({"421 bye"});
  std::optional<EIdReplyRFCError> error;
  EXPECT_TRUE(Raises<EIdReplyRFCError>([&] { reply.RaiseReplyError(); },
                                       "EIdReplyRFCError", "bye\r\n", &error));
  EXPECT_EQ(error->ErrorCode(), 421);
}

// Only the first word is checked, and an empty or blank text is valid. These rows reject two or
// four fields, class 3, empty fields, a non-digit subject, a field too large for a number, and a
// leading blank; rows such as '2x.1.0' and '4.-1.+2' record forms the check accepts.
TEST(EnhancedCodeTest, ValidityOfTheFirstWord) {
  struct Row {
    const char* text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},           {"   ", true},          {"2.1.5", true},
      {"5.7.1 denied", true}, {"25.1.0", true},     {"2x.1.0", true},
      {"4.-1.+2", true},    {"2.0x1F.$a", true},    {"2.5 text", false},
      {"4.2.1.3", false},   {"3.1.0", false},       {".1.0", false},
      {"2..0", false},      {"2.1.", false},        {"2.a.0", false},
      {"2.99999999999999999999.0", false},          {" 2.1.0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsValidEnhancedCode(row.text), row.valid);
  }
}

// A new code has class 2 and is not available. SetReplyAsStr keeps only the first word, and a
// rejected string leaves the previous value in place. Assign copies the parsed value.
TEST(EnhancedCodeTest, AssigningTextParsesOrRejects) {
  TIdSMTPEnhancedCode code;
  EXPECT_EQ(code.StatusClass(), 2u);
  EXPECT_FALSE(code.Available());
  code.SetReplyAsStr("4.7.12 extra");
  EXPECT_EQ(code.ReplyAsStr(), "4.7.12");
  EXPECT_TRUE(Raises<EIdSMTPReplyInvalidReplyString>(
      [&] { code.SetReplyAsStr("2.5"); }, "EIdSMTPReplyInvalidReplyString",
      "Invalid Reply String."));
  EXPECT_EQ(code.ReplyAsStr(), "4.7.12");
  EXPECT_TRUE(Raises<EIdSMTPReplyInvalidClass>([&] { code.SetStatusClass(3); },
                                               "EIdSMTPReplyInvalidClass",
                                               "Invalid Reply Class."));
  TIdSMTPEnhancedCode copy;
  copy.Assign(code);
  EXPECT_EQ(copy.ReplyAsStr(), "4.7.12");
}

// The text is trimmed and may carry a sign. Anything that is not wholly decimal, hex included,
// gives 0, as does a value beyond int32: 2147483647 is kept and one more gives 0.
TEST(ReplyIntegerValueTest, TrimmedDecimalOrZero) {
  struct Row {
    const char* text;
    int32_t value;
  };
  const Row rows[] = {
      {"250", 250}, {" 250 ", 250}, {"+7", 7},      {"-3", -3},
      {"25x", 0},   {"", 0},        {"0x10", 0},    {"2147483647", 2147483647},
      {"2147483648", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ReplyIntegerValue(row.text), row.value);
  }
}

}  // namespace
}  // namespace brindleport
