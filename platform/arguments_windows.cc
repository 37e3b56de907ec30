#include "platform/arguments.h"

// shellapi.h needs the types of windows.h.
#include <windows.h>
#include <shellapi.h>

#include "platform/text_windows.h"

namespace brindleport {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Out of memory: the C runtime's split is all there is.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(Narrow(CP_UTF8, wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace brindleport
