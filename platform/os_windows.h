// The Windows layer's building blocks, exposed for their tests and for the
// layer's other files.
#ifndef BRINDLEPORT_PLATFORM_OS_WINDOWS_H_
#define BRINDLEPORT_PLATFORM_OS_WINDOWS_H_

#include <string>
#include <string_view>

#include "base/exception.h"

namespace brindleport {

// A Windows error code to the I/O error code that EInOutError shows: the
// broken-pipe family (109, 232, 233) all mean the reader has gone, 232.
int InOutErrorCodeFromWindows(unsigned long error);
// UTF-8 to code page `code_page`; unrepresentable characters become the code
// page's default character.
std::string EncodeCodePage(unsigned code_page, std::string_view utf8);
// Code page `code_page` to UTF-8.
std::string DecodeCodePage(unsigned code_page, std::string_view bytes);
// The system's text for an error code, in UTF-8, without trailing blanks,
// control characters and full stops.
std::string SystemMessage(unsigned long error);
// "File cannot be created" for `path`, with the system's text for `error`.
EFCreateError CreateError(const std::string& path, unsigned long error);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_OS_WINDOWS_H_
