/*
 * Matches keyword lines of an EHLO reply: ParametersOf checks one line, EhloKeyword returns the
 * first match's parameters as written, and EhloKeywordParameters splits every match's parameters
 * on blanks, the list that OfferedAuthMechanisms upper-cases.
 */
#include "smtp/ehlo_keyword.h"

#include "base/text.h"

namespace brindleport {
namespace {

// The parameters of `line` when its keyword is `keyword`.
std::optional<std::string_view> ParametersOf(std::string_view line, std::string_view keyword) {
  if (!StartsWithIgnoringAsciiCase(line, keyword)) return std::nullopt;
  if (line.size() == keyword.size()) return std::string_view();
  const char after = line[keyword.size()];
  // A longer word with the same start, such as "AUTHX" when looking for "AUTH", is no match.
  if (after != ' ' && after != '=') return std::nullopt;
  return line.substr(keyword.size() + 1);
}

}  // namespace

std::optional<std::string> EhloKeyword(const std::vector<std::string>& capabilities,
                                       std::string_view keyword) {
  for (const std::string& line : capabilities) {
    if (const auto parameters = ParametersOf(line, keyword)) return std::string(*parameters);
  }
  return std::nullopt;
}

std::vector<std::string> EhloKeywordParameters(const std::vector<std::string>& capabilities,
                                               std::string_view keyword) {
  std::vector<std::string> words;
  for (const std::string& line : capabilities) {
    std::optional<std::string_view> rest = ParametersOf(line, keyword);
    // Only ' ' separates words; a run of blanks gives empty words that are skipped, so "AUTH
    // LOGIN" yields just "LOGIN".
    while (rest && !rest->empty()) {
      const size_t blank = rest->find(' ');
      const std::string_view word = rest->substr(0, blank);
      if (!word.empty()) words.emplace_back(word);
      if (blank == std::string_view::npos) break;
      rest->remove_prefix(blank + 1);
    }
  }
  return words;
}

std::vector<std::string> OfferedAuthMechanisms(const std::vector<std::string>& capabilities) {
  std::vector<std::string> mechanisms = EhloKeywordParameters(capabilities, "AUTH");
  // Duplicates stay: "AUTH login" and "AUTH=LOGIN" give LOGIN twice.
  for (std::string& mechanism : mechanisms) mechanism = AsciiUpperCase(mechanism);
  return mechanisms;
}

}  // namespace brindleport
