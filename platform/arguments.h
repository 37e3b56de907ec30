// The program's command-line arguments as the driver reads them.
#ifndef BRINDLEPORT_PLATFORM_ARGUMENTS_H_
#define BRINDLEPORT_PLATFORM_ARGUMENTS_H_

#include <string>
#include <vector>

namespace brindleport {

// The arguments after the program's name, from main's `argc` and `argv`.
// Linux: the bytes as the caller passed them. Windows: the process's own
// command line in UTF-16, split by the system's rules and converted to
// UTF-8 (argv is in the ANSI code page there and has already lost every
// character that it cannot represent).
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_ARGUMENTS_H_
