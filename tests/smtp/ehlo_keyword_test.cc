// Keyword lookups in the lines of an EHLO reply.
#include "smtp/ehlo_keyword.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

// EhloKeyword returns the parameters that follow the keyword on the first line carrying it, ''
// when the keyword stands alone, and nullopt when no line has it. The keyword must match a whole
// word, so STARTTLSX or a longer query does not count. 'AUTH=LOGIN' is read like 'AUTH LOGIN'.
TEST(EhloKeywordTest, FindsTheKeywordInAnyCaseWithItsParameters) {
  struct Case {
    const char* name;
    Lines capabilities;
    const char* keyword;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"alone", {"PIPELINING", "STARTTLS"}, "STARTTLS", ""},
      {"lower case", {"starttls"}, "STARTTLS", ""},
      {"lower-case query", {"STARTTLS"}, "starttls", ""},
      {"with parameters", {"AUTH LOGIN PLAIN"}, "AUTH", "LOGIN PLAIN"},
      {"older = form", {"AUTH=LOGIN"}, "AUTH", "LOGIN"},
      {"the first line counts", {"SIZE 100", "SIZE 200"}, "SIZE", "100"},
      {"absent", {"PIPELINING"}, "STARTTLS", std::nullopt},
      {"no keywords (HELO)", {}, "STARTTLS", std::nullopt},
      {"only the start of a longer keyword", {"STARTTLSX"}, "STARTTLS", std::nullopt},
      {"a longer query", {"SIZE"}, "SIZES", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EhloKeyword(c.capabilities, c.keyword), c.expected);
  }
}

// Parameters are gathered in order from every line of the keyword, whatever its case, and repeated
// blanks are skipped. A keyword with no parameters, or one that is absent, gives an empty list.
TEST(EhloKeywordTest, ParametersComeFromEveryLineOfTheKeyword) {
  EXPECT_EQ(EhloKeywordParameters({"AUTH PLAIN  LOGIN", "8BITMIME", "auth=XOAUTH2"}, "AUTH"),
            (Lines{"PLAIN", "LOGIN", "XOAUTH2"}));
  EXPECT_EQ(EhloKeywordParameters({"AUTH", "DSN"}, "AUTH"), Lines{});
  EXPECT_EQ(EhloKeywordParameters({"DSN"}, "AUTH"), Lines{});
}

TEST(EhloKeywordTest, OfferedMechanismsAreUpperCased) {
  EXPECT_EQ(OfferedAuthMechanisms({"auth plain Login"}), (Lines{"PLAIN", "LOGIN"}));
}

}  // namespace
}  // namespace brindleport
