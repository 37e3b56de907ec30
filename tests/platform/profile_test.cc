/*
 * Checks FindProfileValue, which looks up one key in one section of settings text, against a table
 * where each row names a rule and gives the expected value or nullopt. The rows show that only the
 * first section with the wanted name is searched, the first matching key wins, and blanks around
 * names and values are trimmed. Quotes are removed only when they match, and a ';' inside a value
 * is kept as text.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindleport {
namespace {

TEST(ProfileTest, LookupRules) {
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> value;
  } rows[] = {
      {"plain", "[sendmail]\nkey=v", "v"},
      {"case of names ignored", "[SENDMAIL]\nKey=v", "v"},
      {"blanks around name and value", "  [ sendmail ]  \n\t key \t=  v w  \r\n", "v w"},
      {"double quotes", "[sendmail]\nkey=\" v \"", " v "},
      {"single quotes", "[sendmail]\nkey='v'", "v"},
      {"unmatched quotes stay", "[sendmail]\nkey=\"v'", "\"v'"},
      {"no inline comment", "[sendmail]\nkey=587 ; x", "587 ; x"},
      {"comment lines", "[sendmail]\n;key=a\n#key=b\nkey=c", "c"},
      {"byte-order mark", "\xEF\xBB\xBF[sendmail]\nkey=v", "v"},
      {"first key wins", "[sendmail]\nkey=a\nkey=b", "a"},
      {"first section wins", "[sendmail]\nother=1\n[sendmail]\nkey=b", std::nullopt},
      {"value after the first =", "[sendmail]\nkey==a=b", "=a=b"},
      {"empty value", "[sendmail]\nkey=", ""},
      {"other section", "[other]\nkey=v", std::nullopt},
      {"key before any section", "key=v\n[sendmail]", std::nullopt},
      {"line without =", "[sendmail]\nkey\nkey=v", "v"},
      {"key is not a prefix", "[sendmail]\nkeys=v", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindProfileValue(row.content, "sendmail", "key"), row.value);
  }
}

}  // namespace
}  // namespace brindleport
