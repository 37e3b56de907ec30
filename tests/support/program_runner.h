// Runs the built executable the way callers do: a copy in a fresh temporary
// directory (its settings and log files live beside it), the message piped
// to standard input, standard output and error captured with the exit
// status and the log file. The directory is removed with the runner.
#ifndef BRINDLEPORT_TESTS_SUPPORT_PROGRAM_RUNNER_H_
#define BRINDLEPORT_TESTS_SUPPORT_PROGRAM_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindleport {

enum class StdinMode {
  kPipe,    // the bytes through a pipe, closed after the last byte
  kFile,    // the bytes in a file, so the test can see how far it was read
  kClosed,  // no standard input at all
};

struct ProgramRunOptions {
  std::string stdin_bytes;
  StdinMode stdin_mode = StdinMode::kPipe;
  bool close_stdout = false;
  // Run as the user and group nobody (a test running as root); the test
  // makes the directory and the files it needs reachable for that user.
  bool as_nobody = false;
  std::vector<std::string> arguments;
  // "NAME=value" entries added to (or replacing in) the test's environment.
  std::vector<std::string> environment;
  // The program is killed when it runs longer.
  std::chrono::milliseconds time_limit{20000};
};

struct ProgramResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::optional<std::string> log;  // Brindleport.log, when it is a file
  uint64_t stdin_consumed = 0;     // StdinMode::kFile only
};

// The program's text as it writes it to a pipe or the log (Windows: the ANSI
// code page, which the child shares with the test), and to standard error
// (Windows: the OEM code page). Unchanged on Linux.
std::string Ansi(const std::string& utf8);
std::string Oem(const std::string& utf8);

class ProgramRunner {
 public:
  // Copies `executable` (by default the one this build made).
  explicit ProgramRunner(std::string executable = BRINDLEPORT_EXECUTABLE);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  const std::string& directory() const { return directory_; }
  std::string PathOf(std::string_view name) const;
  // The copy that runs (brindleport, or brindleport.exe on Windows).
  std::string executable() const;

  void WriteFile(std::string_view name, std::string_view content) const;
  void WriteSettings(std::string_view content) const { WriteFile("Brindleport.ini", content); }
  std::optional<std::string> ReadFile(std::string_view name) const;

  ProgramResult Run(const ProgramRunOptions& options = {}) const;

 private:
  std::string directory_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TESTS_SUPPORT_PROGRAM_RUNNER_H_
