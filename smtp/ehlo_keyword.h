// Lookups in the keyword lines of an EHLO reply ("AUTH LOGIN PLAIN",
// "STARTTLS", "SIZE 10240000"). Keywords are compared ignoring ASCII case,
// as servers may write them in either. A keyword ends at a blank, at "=" (the
// older "AUTH=LOGIN" form) or at the end of its line.
#ifndef BRINDLEPORT_SMTP_EHLO_KEYWORD_H_
#define BRINDLEPORT_SMTP_EHLO_KEYWORD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindleport {

// The parameters of the first line whose keyword is `keyword`, as written
// ("LOGIN PLAIN" of "AUTH LOGIN PLAIN"); empty when the keyword stands alone;
// nullopt when no line has it.
std::optional<std::string> EhloKeyword(const std::vector<std::string>& capabilities,
                                       std::string_view keyword);

// The blank-separated parameters of every line whose keyword is `keyword`,
// in the order offered; empty when none has any.
std::vector<std::string> EhloKeywordParameters(const std::vector<std::string>& capabilities,
                                               std::string_view keyword);

// The SASL mechanisms that the AUTH lines offer ("AUTH PLAIN LOGIN", and the
// older "AUTH=LOGIN" form), upper-cased, in the order offered.
std::vector<std::string> OfferedAuthMechanisms(const std::vector<std::string>& capabilities);

}  // namespace brindleport

#endif  // BRINDLEPORT_SMTP_EHLO_KEYWORD_H_
