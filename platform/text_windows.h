// Conversions between the program's UTF-8 and Windows' UTF-16 and code
// pages. Internal to platform/.
#ifndef BRINDLEPORT_PLATFORM_TEXT_WINDOWS_H_
#define BRINDLEPORT_PLATFORM_TEXT_WINDOWS_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace brindleport {

// UTF-8 to UTF-16.
std::wstring Widen(std::string_view utf8);

// Bytes in `code_page` to UTF-16.
std::wstring WidenCodePage(UINT code_page, std::string_view bytes);

// UTF-16 to `code_page`. Without best-fit mapping where the code page allows
// it, so that a character is either itself or the default character, never a
// look-alike (a fullwidth quote must not turn into a real one). For UTF-8 a
// lone surrogate becomes U+FFFD.
std::string Narrow(UINT code_page, std::wstring_view wide);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_TEXT_WINDOWS_H_
