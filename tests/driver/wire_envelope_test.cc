#include "driver/wire_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/envelope_collector.h"
#include "platform/os.h"
#ifdef _WIN32
#include "platform/os_windows.h"
#endif
#include "tests/support/test_system.h"

namespace brindleport {
namespace {

TEST(WireEnvelopeTest, AnEnvelopeReadInTheAnsiCodePageGetsTheSameALabels) {
#ifdef _WIN32
  // 山田 <user@例え.jp>, 日本語 and ユーザー in code page 932 (Shift_JIS),
  // as a Japanese Windows writes them to a pipe.
  EnvelopeCollector collector(
      [](std::string_view bytes) { return DecodeCodePage(932, bytes); });
  const std::string from = "From: \x83\x86\x81\x5B\x83\x55\x81\x5B@example.jp";
  const std::string to = "To: \x8E\x52\x93\x63 <user@\x97\xE1\x82\xA6.jp>, b@\x93\xFA\x96\x7B\x8C\xEA.jp";
#else
  EnvelopeCollector collector([](std::string_view bytes) { return std::string(bytes); });
  const std::string from =
      "From: \xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC@example.jp";
  const std::string to = "To: \xE5\xB1\xB1\xE7\x94\xB0 <user@\xE4\xBE\x8B\xE3\x81\x88.jp>, "
                         "b@\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp";
#endif
  collector.Take(from);
  collector.Take(to);
  collector.Take("");
  const WireEnvelope wire = ToWireEnvelope(collector.Finish());
  EXPECT_EQ(wire.sender.written, "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC@example.jp");
  EXPECT_TRUE(wire.sender.needs_smtputf8);
  ASSERT_EQ(wire.recipients.size(), 2u);
  EXPECT_EQ(wire.recipients[0].wire, "user@xn--r8jz45g.jp");
  EXPECT_EQ(wire.recipients[1].wire, "b@xn--wgv71a119e.jp");
  EXPECT_FALSE(wire.recipients[0].needs_smtputf8);
}

TEST(WireEnvelopeTest, AddressesTheCommandLineCanGive) {
  const struct {
    const char* name;
    std::string written;
    std::string wire;
    bool needs_smtputf8;
  } rows[] = {
      {"no domain", "postmaster", "postmaster", false},
      {"Unicode mailbox without a domain", "\xE3\x83\xA6@", "\xE3\x83\xA6@", true},
      {"quoted local part holding @: the last @ starts the domain",
       "\"a@b\"@\xE4\xBE\x8B\xE3\x81\x88.jp", "\"a@b\"@xn--r8jz45g.jp", false},
      {"address literal", "a@[192.0.2.1]", "a@[192.0.2.1]", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const WireAddress address = ToWireAddress(row.written, AddressRole::kRecipient);
    EXPECT_EQ(address.wire, row.wire);
    EXPECT_EQ(address.needs_smtputf8, row.needs_smtputf8);
  }
}

TEST(WireEnvelopeTest, RefusedBeforeConnecting) {
  // 239 bytes as written, 267 with the domain as A-labels.
  std::string long_address = std::string(60, 'l') + "@";
  for (int i = 0; i < 4; ++i) long_address += std::string(40, 'x') + "\xE3\x81\x82.";
  long_address += "jp";
  const struct {
    const char* name;
    std::string written;
    std::string problem;
  } rows[] = {
      // Arguments reach the program as bytes: not every byte string is text.
      {"not UTF-8", "j\xFCrg@example.com", "UTF-8 として不正なバイトを含んでいます"},
      {"disallowed character", "a@\xE2\x98\x83.jp", "ドメインを IDNA の A ラベルに変換できません"},
      // U+FF1E and U+3000 map to ">" and a space: they must not close the
      // address and add a parameter to the command line.
      {"full-width forms mapped to ASCII that no domain holds",
       "a@\xE4\xBE\x8B\xE3\x81\x88.x\xEF\xBC\x9E\xE3\x80\x80NOTIFY=NEVER.jp",
       "ドメインを IDNA の A ラベルに変換できません"},
      {"longer than 256 bytes once converted", long_address,
       "A ラベルに変換すると 256 バイトを超えます"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Wine's IdnToAscii follows IDNA 2003, which allows symbols; Windows
    // and libidn2 refuse them.
    if (row.name == std::string("disallowed character") && test::RunningOnWine()) continue;
    try {
      ToWireAddress(row.written, AddressRole::kSender);
      ADD_FAILURE() << "accepted";
    } catch (const EIdInvalidEnvelopeAddress& failure) {
      EXPECT_EQ(failure.Message().rfind("送信者アドレスが不正です (" + row.problem + "): ", 0), 0u)
          << failure.Message();
    }
  }
}

}  // namespace
}  // namespace brindleport
