// The profile (INI) lookup rules, shared by every system's layer.
#include "platform/profile.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/os.h"

namespace brindleport {
namespace {

// Strips spaces and tabs, not other whitespace, from both ends; all-blank input gives an empty
// view, e.g. " \tab \t" becomes "ab".
std::string_view TrimBlanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// A file that cannot be read gives nullopt, just like a missing section or key.
std::optional<std::string> Os::ReadProfileString(const std::string& path,
                                                 std::string_view section, std::string_view key) {
  const std::optional<std::string> content = ReadSettingsFile(path);
  if (!content) return std::nullopt;
  return FindProfileValue(*content, section, key);
}

std::optional<std::string> FindProfileValue(std::string_view content, std::string_view section,
                                            std::string_view key) {
  // The byte-order mark is skipped only at the very start of the content.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  bool in_section = false;
  bool section_seen = false;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a newline is taken whole; otherwise end + 1 also drops the newline
    // itself.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    // Handles CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first section of that name is searched.
      if (section_seen) return std::nullopt;
      const size_t close = line.find(']');
      // A header without ']' takes the rest of the line as its name; "[ Mail ]" gives "Mail".
      const std::string_view name =
          TrimBlanks(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      in_section = EqualsIgnoringAsciiCase(name, section);
      section_seen = in_section;
      continue;
    }
    if (!in_section) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!EqualsIgnoringAsciiCase(TrimBlanks(line.substr(0, equals)), key)) continue;
    std::string_view value = TrimBlanks(line.substr(equals + 1));
    // Quotes must match at both ends: "\"a b\"" gives a b, while "'x\"" and a lone quote stay as
    // they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace brindleport
