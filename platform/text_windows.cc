/*
 * Converts between UTF-8 or a code page and UTF-16 by calling each Windows conversion twice: first
 * without a buffer to learn the length, then into a string of exactly that size.
 */
#include "platform/text_windows.h"

namespace brindleport {

std::wstring Widen(std::string_view utf8) { return WidenCodePage(CP_UTF8, utf8); }

std::wstring WidenCodePage(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  // When the conversion fails the count is 0, so an empty string results.
  const int count = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), count);
  return wide;
}

std::string Narrow(UINT code_page, std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int count = WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
  // Some code pages refuse WC_NO_BEST_FIT_CHARS; then both the length and the conversion run
  // without it, which is why `flags` is reset for the second call.
  if (count == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    count = WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  }
  std::string bytes(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), count, nullptr, nullptr);
  return bytes;
}

}  // namespace brindleport
