/*
 * Both functions split at the last separator in kPathSeparators; on Windows a drive letter's colon
 * counts too.
 */
#include "platform/path.h"

namespace brindleport {

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  // For "a/b.txt" slash is 1, giving "a/".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The result is a view into `path`, which must outlive it.
std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace brindleport
