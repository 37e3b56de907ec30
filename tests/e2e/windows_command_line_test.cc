// Command-line arguments outside ASCII reach the program as the caller wrote
// them. On Windows the C runtime hands main() its arguments in the ANSI code
// page, which has already turned what it cannot represent into "?", so the
// program must read its UTF-16 command line itself. The report of an
// unsupported option shows the argument, in the code page of a pipe.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program_runner.h"

namespace brindleport {
namespace {

TEST(CommandLineTextTest, NonAsciiArgumentIsShownAsWritten) {
  ProgramRunner runner;
  runner.WriteSettings("[sendmail]\nsmtp_server=127.0.0.1\n");
  // Each row has a character that a common ANSI code page (1252, 932) holds
  // under bytes other than its UTF-8 form, or one that it lacks, for which
  // the ANSI argv would carry a look-alike ("Omega" for "Ωmega" in 1252).
  for (const char* option : {"--grüße", "--€uro", "--日本語", "--Ωmega"}) {
    SCOPED_TRACE(option);
    ProgramRunOptions options;
    options.arguments = {option};
    const ProgramResult result = runner.Run(options);
    EXPECT_EQ(result.exit_status, 64);
    const std::string start =
        Ansi("EIdCommandLineError: オプション " + std::string(option) + " には対応していません。");
    EXPECT_EQ(result.out.rfind(start, 0), 0u) << result.out;
    EXPECT_EQ(result.log, result.out);
  }
}

}  // namespace
}  // namespace brindleport
