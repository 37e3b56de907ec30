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

// Delivery status notifications asked for on the command line (RFC 3461),
// in the form they are sent; empty: not asked for. Sent only to a server
// that offers DSN.
struct DsnRequest {
  std::string notify;  // "NEVER", or a list of "SUCCESS", "FAILURE", "DELAY"
  std::string ret;     // "HDRS" or "FULL"
  std::string envid;   // as given, not yet xtext-encoded
};

// The SMTP envelope, as UTF-8 texts. An empty sender is sent as such;
// recipients keep their order and duplicates.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
  DsnRequest dsn = {};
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

  // From now on each line of the SMTP dialogue goes to `show` (for -v):
  // commands, replies and notes, login secrets hidden.
  virtual void ShowDialogue(LineSink show) { static_cast<void>(show); }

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
