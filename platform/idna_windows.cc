#include "platform/idna.h"

#include <windows.h>

#include "platform/text_windows.h"

namespace brindleport {

std::optional<std::string> DomainToAscii(std::string_view domain) {
  const std::wstring wide = Widen(domain);
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return std::nullopt;
  // Windows' own converter: IDNA 2008 with the UTS 46 mapping since Windows 8.
  // Unassigned code points are refused, as in a lookup.
  wchar_t converted[256];
  const int count = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), converted, 256);
  if (count <= 0) return std::nullopt;
  std::string ascii;
  for (int i = 0; i < count; ++i) {
    if (converted[i] > 0x7F) return std::nullopt;
    ascii += static_cast<char>(converted[i]);
  }
  return ascii;
}

}  // namespace brindleport
