// Files for the OS layer's tests: a temporary directory removed with its
// content, and whole-file reads and writes that bypass the layer under test.
#ifndef BRINDLEPORT_TESTS_PLATFORM_OS_TEST_FILES_H_
#define BRINDLEPORT_TESTS_PLATFORM_OS_TEST_FILES_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/test_system.h"

namespace brindleport::test {

class TempDir {
 public:
  TempDir() : path_(MakeTemporaryDirectory("bp-os-")) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace brindleport::test

#endif  // BRINDLEPORT_TESTS_PLATFORM_OS_TEST_FILES_H_
