// The seam between the run sequence and the SMTP submission. The run reads
// the message, the envelope and the settings, then hands them to Submit;
// whatever escapes Submit is reported by the run, with the exit status that
// ExitStatusFor gives.
#ifndef BRINDLEPORT_DRIVER_MAIL_TRANSACTION_H_
#define BRINDLEPORT_DRIVER_MAIL_TRANSACTION_H_

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "driver/message_store.h"
#include "driver/settings.h"

namespace brindleport {

// The SMTP envelope, as UTF-8 texts. An empty sender is sent as such;
// recipients keep their order and duplicates.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};

// Performs the SMTP submission. The run creates it before reading standard
// input and keeps it for the whole run.
class MailTransaction {
 public:
  virtual ~MailTransaction() = default;

  // Submits `message` (already in its data-phase form, see MessageStore) to
  // the server that `settings` name. Throws an Exception on failure, after
  // closing any connection it opened: the report follows the clean-up.
  virtual void Submit(const SubmissionSettings& settings, const Envelope& envelope,
                      const MessageStore& message) = 0;

  // Receives one line of the check's findings, without its line end.
  using LineSink = std::function<void(const std::string&)>;

  // Connects to the server that `settings` name, greets, logs in when
  // configured and quits, telling `say` what it finds; never sends MAIL,
  // RCPT or DATA. Throws like Submit.
  virtual void Check(const SubmissionSettings& settings, const LineSink& say) = 0;

  // Exit status for a failure that escaped Submit or Check (sysexits meanings; 0 when
  // the server had accepted the message before the failure).
  virtual int ExitStatusFor(const Exception& failure) const = 0;

  // Whether a later try may cure a failure that escaped Submit, so that the
  // message can be queued instead of reported.
  virtual bool IsTemporaryFailure(const Exception& failure) const {
    static_cast<void>(failure);
    return false;
  }
};

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_MAIL_TRANSACTION_H_
