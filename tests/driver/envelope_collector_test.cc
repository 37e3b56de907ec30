/*
 * Feeds message lines one at a time to EnvelopeCollector and checks the envelope it builds from
 * the header's From, To, Cc and Bcc fields, along with which lines it keeps. Take is called for
 * each line in order, and Finish once at the end. The tests cover folding, field-name matching,
 * groups, comments and quoted strings, recipient order, and the removal of Bcc fields from the
 * kept lines. They also check that the header ends at the first empty line, after which no fields
 * are read.
 */
#include "driver/envelope_collector.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

// Holds the envelope Finish returned and the lines Take kept, in input order.
struct Collected {
  Envelope envelope;
  Lines kept;
};

// Marks invalid bytes the way the locale decoder does, so a test can tell
// decoded address text from the raw message line.
std::string DecodeForTest(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\xff') text += "\xEF\xBF\xBD";
    else text += c;
  }
  return text;
}

Collected Collect(const Lines& lines) {
  EnvelopeCollector collector(DecodeForTest);
  Collected result;
  for (const std::string& line : lines) {
    // Take returns true when the line stays in the message and false for Bcc fields and their
    // continuation lines.
    if (collector.Take(line)) result.kept.push_back(line);
  }
  result.envelope = collector.Finish();
  return result;
}

// A message's header lines and the envelope they give.
struct EnvelopeRow {
  const char* name;
  Lines lines;
  std::string sender;
  Lines recipients;
};

// Runs each row through Collect and compares only the envelope, not the kept lines.
void ExpectEnvelopes(std::span<const EnvelopeRow> rows) {
  for (const EnvelopeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Collected result = Collect(row.lines);
    EXPECT_EQ(result.envelope.sender, row.sender);
    EXPECT_EQ(result.envelope.recipients, row.recipients);
  }
}

TEST(EnvelopeCollectorTest, SenderAndRecipients) {
  // The sender is the first non-empty item of the first From field. A continuation line starts
  // with a blank and is appended with its outer blanks removed and no separator, so 'r1' then '
  // r2  ' gives 'r1r2'. A field name matches in any case, with blanks allowed before the colon,
  // and 'TO: to:r1' gives 'r1'.
  const EnvelopeRow rows[] = {
      {"display name", {"From: Foo Bar <s1>"}, "s1", {}},
      {"bare address", {"From: s1"}, "s1", {}},
      {"first From address only", {"From: <s1>, r1"}, "s1", {}},
      {"first From field, any case", {"from: s1", "FROM: r1"}, "s1", {}},
      {"name must start the line", {" From: s1", "Resent-From: r1"}, "", {}},
      {"empty From", {"From:"}, "", {}},
      {"empty items skipped before the sender", {"From: , s1"}, "s1", {}},
      {"continuation line", {"To: r1,", " r2"}, "", {"r1", "r2"}},
      {"continuation joined without separator", {"To: r1", "  r2  "}, "", {"r1r2"}},
      {"line with colon is no continuation", {"To: r1", "Subject: x"}, "", {"r1"}},
      {"a line of blanks continues the field", {"To: r1", "   ", " r2"}, "", {"r1r2"}},
      {"a continuation line may hold a colon", {"To: r1,", " \"Dept: Sales\" <r2>"}, "",
       {"r1", "r2"}},
      {"a line without a leading blank ends the field", {"To: r1", "GARBAGE LINE"}, "", {"r1"}},
      {"blanks before the colon", {"From\t: s1", "To : r1", "Cc  : r2", "Bcc : r3"}, "s1",
       {"r1", "r2", "r3"}},
      {"a longer name is another field", {"Tox: r1", "Bccc: r2", "Resent-To: r3", "To x: r4"}, "", {}},
      {"group", {"To: Team: r1, Name <r2>;"}, "", {"r1", "r2"}},
      {"empty group", {"To: undisclosed-recipients:;", "Bcc: r1"}, "", {"r1"}},
      {"group, then an address", {"Cc: G: r1;, r2"}, "", {"r1", "r2"}},
      {"group folded over lines", {"To: G: r1,", " r2;"}, "", {"r1", "r2"}},
      {"group without its end", {"To: G: r1"}, "", {"r1"}},
      {"colon inside quotes opens no group", {"To: \"a: b\" <r1>"}, "", {"r1"}},
      {"colon inside brackets opens no group", {"To: <@relay:r1>, r2"}, "", {"@relay:r1", "r2"}},
      {"semicolon outside a group is text", {"To: r1; r2"}, "", {"r1; r2"}},
      {"group sender", {"From: G: s1, s2;"}, "s1", {}},
      {"empty items skipped", {"To: r1,,r2,", "Cc: ,"}, "", {"r1", "r2"}},
      {"quoted comma", {"To: \"Doe, John\" <r1>"}, "", {"r1"}},
      {"escaped quote inside quotes", {"To: \"a\\\", b\" <r1>, r2"}, "", {"r1", "r2"}},
      {"comma inside angle brackets", {"To: <a,b@x>, r2"}, "", {"a,b@x", "r2"}},
      {"blanks inside brackets stay", {"To: < r1 >"}, "", {" r1 "}},
      {"> before <", {"To: a>b <r1>"}, "", {"a>b <r1>"}},
      {"control characters trimmed, U+3000 kept", {"To:\tr1\t, \xE3\x80\x80r2"}, "",
       {"r1", "\xE3\x80\x80r2"}},
      {"every occurrence of the name removed", {"TO: to:r1"}, "", {"r1"}},
      {"To, then Cc, then Bcc", {"Bcc: b1", "Cc: c1", "To: t1", "To: t2"}, "",
       {"t1", "t2", "c1", "b1"}},
      {"same address twice", {"To: r1", "Cc: r1"}, "", {"r1", "r1"}},
      {"every To field", {"To: r1", "To: r2"}, "", {"r1", "r2"}},
      {"Cc is not Bcc", {"Cc: r1", "Bcc: r2"}, "", {"r1", "r2"}},
      {"every Bcc field", {"Bcc: r1", "Bcc: r2"}, "", {"r1", "r2"}},
      {"empty Bcc", {"Bcc:"}, "", {}},
      {"address text decoded", {"To: r\xff" "1"}, "", {"r\xEF\xBF\xBD" "1"}},
      {"body lines are no fields", {"To: r1", "", "Bcc: x@y", "To: r2", "From: s2"}, "", {"r1"}},
      {"no empty line: all header", {"Subject: x", "To: r1"}, "", {"r1"}},
      {"nothing", {}, "", {}},
  };
  // Recipients come out as every To item, then Cc, then Bcc, whatever the field order, with
  // duplicates kept. Nothing after the first empty line is read as a field.
  ExpectEnvelopes(rows);
}

// Comments and quoted strings read as RFC 5322 reads them: a comment never
// supplies an address or splits a list, a quoted-pair never ends a quoted
// string, and a name-addr's address is its angle address.
TEST(EnvelopeCollectorTest, CommentsAndQuotedPairs) {
  const EnvelopeRow rows[] = {
      {"angle address in a trailing comment", {"To: good@x (<evil@x>)"}, "", {"good@x"}},
      {"angle address in a display name's comment", {"To: Bob (<evil@x>) <good@x>"}, "",
       {"good@x"}},
      {"escaped quote in a display name", {"To: \"x\\\" <evil@x>\" <good@x>, other@x"}, "",
       {"good@x", "other@x"}},
      {"escaped quote in the sender's name",
       {"From: \"x\\\" <thief@evil.test>\" <site@example.test>"}, "site@example.test", {}},
      {"comma in a comment", {"To: good@x (a, b), other@x"}, "", {"good@x", "other@x"}},
      {"nested comment with quoted-pairs", {"To: a@x (b (c\\) <e@x>, d) \\( e), f@x"}, "",
       {"a@x", "f@x"}},
      {"comments between the parts of an address", {"To: (c) a (d) @ (e) x.test (f)"}, "",
       {"a@x.test"}},
      {"comment inside the angle address", {"To: Bob <good@x (c)>"}, "", {"good@x"}},
      {"colon in a comment opens no group", {"To: a@x (note: b), c@y"}, "", {"a@x", "c@y"}},
      {"group name with a comment", {"To: Team (a: b): r1 (x;), r2;, r3"}, "",
       {"r1", "r2", "r3"}},
      {"parentheses and a comma in quotes", {"To: \"(a, b)\" <good@x>"}, "", {"good@x"}},
      {"quoted local part kept as written", {"To: \"a (b)\"@x"}, "", {"\"a (b)\"@x"}},
      {"comment folded over lines", {"To: good@x (a,", " <evil@x>), other@x"}, "",
       {"good@x", "other@x"}},
      // Items that name no address come out as written, for the envelope
      // check to refuse: never as the null sender, never dropped.
      {"only a comment", {"From: (nobody)", "To: (nobody), r1"}, "(nobody)", {"(nobody)", "r1"}},
      {"unclosed comment", {"To: good@x (<evil@x>, other@x"}, "",
       {"good@x (<evil@x>, other@x"}},
      {"unclosed quoted string", {"To: \"x <evil@x>, other@x"}, "",
       {"\"x <evil@x>, other@x"}},
  };
  // An unclosed comment or quoted string leaves the rest of the field as one item, so the address
  // after it is not split off.
  ExpectEnvelopes(rows);
}

// Every continuation line of a Bcc field leaves with it, including a line of blanks and a tab-led
// line holding a colon. Other fields and all raw bytes stay.
TEST(EnvelopeCollectorTest, BccFieldsLeaveTheMessage) {
  const struct {
    const char* name;
    Lines lines;
    Lines kept;
  } rows[] = {
      {"three-line Bcc in the middle",
       {"From: s", "To: t", "Subject: x", "Date: d", "X: y", "Bcc: b1,", " b2,", "\tb3",
        "Message-ID: m", "", "body"},
       {"From: s", "To: t", "Subject: x", "Date: d", "X: y", "Message-ID: m", "", "body"}},
      {"every Bcc field, any case", {"Bcc: r1", "To: t", "bcc: r2", "BCC:"}, {"To: t"}},
      {"every continuation line goes", {"Bcc: r1", " r2", "   ", "\tx: r3", "X: y"}, {"X: y"}},
      {"blank before the colon", {"Bcc : r1", " r2", "To: t"}, {"To: t"}},
      {"group", {"Bcc: G: r1,", " r2;", "To: undisclosed-recipients:;"},
       {"To: undisclosed-recipients:;"}},
      {"body Bcc stays", {"Subject: x", "", "Bcc: x@y", " more"}, {"Subject: x", "", "Bcc: x@y", " more"}},
      {"raw bytes kept", {"To: r\xff", "Subject: \xff"}, {"To: r\xff", "Subject: \xff"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Collect(row.lines).kept, row.kept);
  }
}

// Checks both outputs at once: the body line is kept as the last line, and only the header's To
// address is a recipient.
TEST(EnvelopeCollectorTest, BodyBccAddsNoRecipient) {
  const Collected result = Collect({"From: s1", "To: r1", "", "Bcc: x@y"});
  EXPECT_EQ(result.envelope.recipients, (Lines{"r1"}));
  EXPECT_EQ(result.kept.back(), "Bcc: x@y");
}

// A pair as in 'Name <a@x>' gives its contents, and the first pair of 'a <b> <c>' wins. A '>'
// before the '<', or a missing '>', leaves the trimmed item as written. Angles inside comments or
// quotes do not count, and '< (c) >' gives an empty address once the comment goes.
TEST(EnvelopeCollectorTest, ExtractAngleAddress) {
  const struct {
    const char* item;
    const char* address;
  } rows[] = {
      {"  a@x  ", "a@x"}, {"Name <a@x>", "a@x"}, {"<>", ""},
      {"a <b> <c>", "b"}, {"a >b< c", "a >b< c"}, {"<unclosed", "<unclosed"},
      {"(<evil@x>) good@x", "good@x"}, {"\"<evil@x>\" <good@x>", "good@x"},
      {"< (c) >", ""}, {"()", "()"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.item);
    EXPECT_EQ(ExtractAngleAddress(row.item), row.address);
  }
}

}  // namespace
}  // namespace brindleport
