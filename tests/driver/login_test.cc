// Which login mechanism the server's EHLO keywords lead to.
#include "driver/login.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindleport {
namespace {

// With no mechanism from settings, PLAIN is chosen only when an AUTH keyword, in the space or "="
// form and in any case, lists PLAIN as a whole word and no AUTH keyword lists LOGIN. LOGIN on any
// AUTH keyword outweighs PLAIN on another, and every other case, an empty list included, falls
// back to LOGIN.
TEST(ChooseAuthMechanismTest, PlainOnlyWhenOfferedWithoutLogin) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    AuthMechanism expected;
  };
  const Case cases[] = {
      {"PLAIN only", {"PIPELINING", "AUTH PLAIN", "8BITMIME"}, AuthMechanism::kPlain},
      {"PLAIN among others", {"AUTH CRAM-MD5 PLAIN XOAUTH2"}, AuthMechanism::kPlain},
      {"older AUTH= form", {"AUTH=PLAIN"}, AuthMechanism::kPlain},
      {"lower case", {"auth plain"}, AuthMechanism::kPlain},
      {"PLAIN and LOGIN", {"AUTH PLAIN LOGIN"}, AuthMechanism::kLogin},
      {"LOGIN in the older form", {"AUTH PLAIN", "AUTH=LOGIN"}, AuthMechanism::kLogin},
      {"LOGIN only", {"AUTH LOGIN"}, AuthMechanism::kLogin},
      {"no AUTH", {"PIPELINING", "STARTTLS"}, AuthMechanism::kLogin},
      {"no keywords (HELO)", {}, AuthMechanism::kLogin},
      {"a keyword that only starts like AUTH", {"AUTHX PLAIN"}, AuthMechanism::kLogin},
      {"PLAIN as part of a longer name", {"AUTH PLAINX"}, AuthMechanism::kLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt stands for settings that name no mechanism, so only the keywords decide.
    EXPECT_EQ(ChooseAuthMechanism(std::nullopt, c.capabilities), c.expected);
  }
}

// A mechanism given as the first argument is returned as it is, even when the keywords offer only
// the other one or nothing.
TEST(ChooseAuthMechanismTest, AMechanismTheSettingsNameWinsOverTheKeywords) {
  const std::vector<std::string> plain_only = {"AUTH PLAIN"};
  const std::vector<std::string> login_only = {"AUTH LOGIN"};
  EXPECT_EQ(ChooseAuthMechanism(AuthMechanism::kLogin, plain_only), AuthMechanism::kLogin);
  EXPECT_EQ(ChooseAuthMechanism(AuthMechanism::kPlain, login_only), AuthMechanism::kPlain);
  // XOAUTH2 is kept even with an empty keyword list.
  EXPECT_EQ(ChooseAuthMechanism(AuthMechanism::kXoauth2, {}), AuthMechanism::kXoauth2);
}

}  // namespace
}  // namespace brindleport
