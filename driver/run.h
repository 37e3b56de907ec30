// The program's run: find the settings file (beside the executable unless the
// build names its directory), read the
// message and its envelope, read the settings, hand over to the mail
// transaction, and report any failure once, at the top.
//
// The report is one line, the failure's class name, ": " and its message, on
// standard output and as the whole new content of the log file (beside the
// executable unless the build names its directory). When the report itself fails, a last-resort notice goes to
// standard error.
#ifndef BRINDLEPORT_DRIVER_RUN_H_
#define BRINDLEPORT_DRIVER_RUN_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "driver/exit_status.h"
#include "driver/mail_transaction.h"
#include "driver/message_store.h"
#include "platform/os.h"

namespace brindleport {

inline constexpr char kSettingsFileName[] = "Brindleport.ini";
inline constexpr char kLogFileName[] = "Brindleport.log";
inline constexpr char kMissingSettingsNotice[] =
    "Brindleport.iniファイルを実行ファイルと同じパスに作成してください。";
// Follows the settings file's full path when its directory is fixed at build time.
inline constexpr char kMissingSettingsFileNotice[] = "ファイルを作成してください。";

struct RunOptions {
  size_t spill_threshold = MessageStore::kDefaultSpillThreshold;
  // Fixed at build time; empty: the executable's own directory. A non-empty
  // directory is absolute and ends with "/".
  std::string settings_directory;
  std::string log_directory;
  // Where the OAuth token cache lives; empty: beside the settings file.
  std::string state_directory;
  // The command line after the program's name (see driver/command_line.h).
  std::vector<std::string> arguments;
};

// Runs once and returns the exit status. Never throws.
int Run(Os& os, MailTransaction& transaction, const RunOptions& options = {});

// The notice logged when the settings file at `settings_path` is missing;
// `beside_executable` tells whether that is the executable's directory.
std::string MissingSettingsNotice(const std::string& settings_path, bool beside_executable);

// A server can make a reply error's message many megabytes long; the report
// keeps its first 16 KiB and says that it was cut.
inline constexpr size_t kMaxReportBytes = 16 * 1024;
inline constexpr char kReportCutMark[] = " ...(16 KiB を超える部分は省略)";

// "ClassName: message", cut to kMaxReportBytes with kReportCutMark.
std::string ReportLine(const Exception& failure);

// Makes `line` followed by CR LF the whole content of the log file in
// `directory`. Throws EFCreateError or EWriteError.
void RewriteLog(Os& os, const std::string& directory, std::string_view line);

// The notice on standard error for a failure of the report itself; `place`
// names the step where it arose.
std::string LastResortNotice(const Exception& failure, std::string_view module,
                             std::string_view place);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_RUN_H_
