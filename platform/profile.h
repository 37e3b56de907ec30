// The profile (INI) lookup rules, written once for every system's layer and
// for the tests' fake one.
#ifndef BRINDLEPORT_PLATFORM_PROFILE_H_
#define BRINDLEPORT_PLATFORM_PROFILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace brindleport {

// The value of `key` in `section` of a settings file's `content`: [section]
// headers and key=value lines, names compared without regard to ASCII case,
// the first matching section and key win, blanks around the value and one
// pair of matching quotes removed, ";" and "#" lines are comments, a UTF-8
// byte-order mark is skipped.
std::optional<std::string> FindProfileValue(std::string_view content,
                                            std::string_view section,
                                            std::string_view key);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_PROFILE_H_
