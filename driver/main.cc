#include "driver/run.h"
#include "driver/transaction.h"
#include "platform/os.h"

int main() {
  // Command-line arguments are ignored: callers pass sendmail options.
  const auto os = brindleport::NewLinuxOs();
  // Made before standard input is read; it holds the SMTP client and the
  // TLS transport for the whole run.
  brindleport::SmtpMailTransaction transaction;
  return brindleport::Run(*os, transaction);
}
