/*
 * Checks the refusal of envelope addresses whose text could change the command they are written
 * into. Each report is made of the class name, a prefix naming the sender or recipient role, the
 * reason, and the address as shown. It also checks that checking a whole envelope stops at its
 * first bad address, and how a shown address is cut.
 */
#include "driver/envelope_address.h"

#include <gtest/gtest.h>

namespace brindleport {
namespace {

// "" when the address passes, otherwise the report line.
std::string Checked(std::string_view address, AddressRole role = AddressRole::kRecipient) {
  try {
    CheckEnvelopeAddress(address, role);
    return "";
  } catch (const Exception& failure) {
    return std::string(failure.ClassName()) + ": " + failure.Message();
  }
}

TEST(EnvelopeAddressTest, AddressesThatPass) {
  // Parentheses and an escaped quote inside a quoted local part are allowed, non-ASCII bytes pass,
  // and 256 bytes is still within the limit that 257 exceeds.
  for (const std::string& address :
       {std::string("a@example.com"), std::string("\"a b\"@x"), std::string("\"a (b\"@x"),
        std::string("\"a\\\" (b\"@x"), std::string("J\xC3\xBCrgen@x"), std::string(256, 'a'),
        std::string("@relay:a@x")}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Checked(address), "");
  }
}

TEST(EnvelopeAddressTest, AddressesThatWouldChangeTheCommand) {
  // A shown address is cut to 64 bytes plus '...', and the empty recipient is shown as '<>'. A
  // control byte is reported before an over-long length.
  const std::string prefix = "EIdInvalidEnvelopeAddress: 受信者アドレスが不正です (";
  const struct {
    const char* name;
    std::string address;
    std::string report;
  } rows[] = {
      {"ESMTP parameters after >", "b@x> NOTIFY=NEVER",
       prefix + "\"<\" または \">\" を含んでいます): b@x> NOTIFY=NEVER"},
      {"a second <", "<b@x", prefix + "\"<\" または \">\" を含んでいます): <b@x"},
      {"NUL", std::string("b@x\0y", 5), prefix + "制御文字を含んでいます): b@x?y"},
      {"CR LF", "b@x\r\nRSET", prefix + "制御文字を含んでいます): b@x??RSET"},
      {"tab", "b\t@x", prefix + "制御文字を含んでいます): b?@x"},
      {"DEL", "b\x7f@x", prefix + "制御文字を含んでいます): b?@x"},
      {"257 bytes", std::string(257, 'a'),
       prefix + "256 バイトを超えています): " + std::string(64, 'a') + "..."},
      {"nothing but a comment", "(nobody)", prefix + "\"(\" または \")\" を含んでいます): (nobody)"},
      {"unclosed comment", "a@x (b", prefix + "\"(\" または \")\" を含んでいます): a@x (b"},
      {"stray )", "a@x)", prefix + "\"(\" または \")\" を含んでいます): a@x)"},
      {"empty recipient", "", prefix + "空のアドレスです): <>"},
      {"control byte wins over length", std::string(300, 'a') + "\x1b[2J",
       prefix + "制御文字を含んでいます): " + std::string(64, 'a') + "..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Checked(row.address), row.report);
  }
}

TEST(EnvelopeAddressTest, SenderIsNamedAsSuch) {
  EXPECT_EQ(Checked("a@x> SIZE=1 AUTH=<>", AddressRole::kSender),
            "EIdInvalidEnvelopeAddress: 送信者アドレスが不正です (\"<\" または \">\" を含んでいます): "
            "a@x> SIZE=1 AUTH=<>");
}

TEST(EnvelopeAddressTest, OnlyTheSenderMayBeEmpty) {
  EXPECT_EQ(Checked("", AddressRole::kSender), "");
  EXPECT_NE(Checked("", AddressRole::kRecipient), "");
}

TEST(EnvelopeAddressTest, CheckEnvelopeStopsAtTheFirstBadAddress) {
  // The third recipient is also bad, yet the report names 'r2@x>'. Trimming to one recipient
  // leaves a valid envelope.
  Envelope envelope{"s@x", {"r1@x", "r2@x>", "\r"}};
  try {
    CheckEnvelope(envelope);
    ADD_FAILURE() << "no failure";
  } catch (const EIdInvalidEnvelopeAddress& failure) {
    EXPECT_NE(failure.Message().find("r2@x>"), std::string::npos) << failure.Message();
  }
  envelope.recipients.resize(1);
  EXPECT_NO_THROW(CheckEnvelope(envelope));
}

TEST(EnvelopeAddressTest, ShownAddressCutsOnACharacterBoundary) {
  const std::string kana = "\xE3\x81\x82";  // three bytes
  // A limit of 4 falls inside the second three-byte character, so only the first is kept, while 6
  // fits both with no mark.
  EXPECT_EQ(ShownAddress(kana + kana, 4), kana + "...");
  EXPECT_EQ(ShownAddress(kana + kana, 6), kana + kana);
  EXPECT_EQ(ShownAddress("ab\x1b" "c", 3), "ab?...");
}

}  // namespace
}  // namespace brindleport
