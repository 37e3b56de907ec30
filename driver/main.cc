#include "driver/mail_transaction.h"
#include "driver/run.h"
#include "platform/os.h"

namespace {

// Stands in until the SMTP transaction is wired in: accepts every message.
class PlaceholderTransaction : public brindleport::MailTransaction {
 public:
  void Submit(const brindleport::SubmissionSettings&, const brindleport::Envelope&,
              const brindleport::MessageStore&) override {}
  int ExitStatusFor(const brindleport::Exception&) const override { return 70; }
};

}  // namespace

int main() {
  // Command-line arguments are ignored: callers pass sendmail options.
  const auto os = brindleport::NewLinuxOs();
  PlaceholderTransaction transaction;
  return brindleport::Run(*os, transaction);
}
