// Splitting the paths the system gives (the executable's, the settings
// file's) into their directory and file name.
#ifndef BRINDLEPORT_PLATFORM_PATH_H_
#define BRINDLEPORT_PLATFORM_PATH_H_

#include <string>
#include <string_view>

namespace brindleport {

// The characters that end the directory part of a path.
#ifdef _WIN32
// Windows takes either slash, and a drive letter's colon.
inline constexpr std::string_view kPathSeparators = "\\/:";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The directory part of `path`, with its trailing separator; empty when none.
std::string DirectoryOf(std::string_view path);

// What follows the last separator; all of `path` when it has none.
std::string_view FileNameOf(std::string_view path);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_PATH_H_
