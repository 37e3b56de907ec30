#include "platform/arguments.h"

// shellapi.h needs the types of windows.h.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace brindleport {
namespace {

// A lone surrogate becomes U+FFFD.
std::string Utf8(const wchar_t* wide) {
  const int size = static_cast<int>(std::wcslen(wide));
  if (size == 0) return {};
  const int count = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, size, utf8.data(), count, nullptr, nullptr);
  return utf8;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Out of memory: the C runtime's split is all there is.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace brindleport
