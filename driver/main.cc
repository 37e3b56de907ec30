#include "driver/run.h"
#include "driver/transaction.h"
#include "platform/arguments.h"
#include "platform/os.h"

// Set by the build (BRINDLEPORT_SETTINGS_DIR, BRINDLEPORT_LOG_DIR,
// BRINDLEPORT_STATE_DIR); empty: beside the executable (the token cache:
// beside the settings file). Nothing at run time can change them.
#ifndef BRINDLEPORT_SETTINGS_DIRECTORY
#define BRINDLEPORT_SETTINGS_DIRECTORY ""
#endif
#ifndef BRINDLEPORT_LOG_DIRECTORY
#define BRINDLEPORT_LOG_DIRECTORY ""
#endif
#ifndef BRINDLEPORT_STATE_DIRECTORY
#define BRINDLEPORT_STATE_DIRECTORY ""
#endif

int main(int argc, char** argv) {
  const auto os = brindleport::NewSystemOs();
  brindleport::RunOptions options;
  options.arguments = brindleport::ProgramArguments(argc, argv);
  options.settings_directory = BRINDLEPORT_SETTINGS_DIRECTORY;
  options.log_directory = BRINDLEPORT_LOG_DIRECTORY;
  options.state_directory = BRINDLEPORT_STATE_DIRECTORY;
  // Made before standard input is read; it holds the SMTP client and the
  // TLS transport for the whole run.
  brindleport::OAuthTokenSource tokens(*os, brindleport::kSubmissionTimeoutMs);
#ifdef BRINDLEPORT_TEST_TIMEOUT_MS
  // Only in the test suite's second executable: short time-outs, the wait
  // for the reply to the message data included, so tests of silent servers
  // end quickly.
  brindleport::SmtpMailTransaction transaction(BRINDLEPORT_TEST_TIMEOUT_MS,
                                               BRINDLEPORT_TEST_TIMEOUT_MS,
                                               &tokens);
#else
  brindleport::SmtpMailTransaction transaction(brindleport::kSubmissionTimeoutMs,
                                               brindleport::kFinalReplyTimeoutMs, &tokens);
#endif
  return brindleport::Run(*os, transaction, options);
}
