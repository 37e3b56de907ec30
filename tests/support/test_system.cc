/*
 * Environment, temporary directory and platform checks for tests, with a Windows or a POSIX branch
 * chosen at compile time. MakeTemporaryDirectory creates a new directory under the system
 * temporary path and returns its path.
 */
#include "tests/support/test_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brindleport::test {

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnvironment(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");  // an empty value removes it
#else
  unsetenv(name.c_str());
#endif
}

std::string MakeTemporaryDirectory(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
  // Names combine the process id, the tick count and the attempt number. CreateDirectoryW fails
  // when the name exists, so a clash moves on to the next attempt, up to 1000 tries.
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path candidate =
        base / (prefix + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate.string();
  }
  throw std::runtime_error("cannot make a temporary directory");
#else
  // mkdtemp replaces the six X characters in place, so pattern afterwards holds the created path.
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory");
  }
  return pattern;
#endif
}

bool RunningOnWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // True only when ntdll exports wine_get_version.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace brindleport::test
