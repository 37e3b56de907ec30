// The sendmail command line, as callers of /usr/sbin/sendmail speak it (PHP's
// mail(), cron, mailx, git send-email), and the envelope it makes together
// with the message's headers.
//
// Options may stand before, between or after the recipients; "--" ends them.
// Single-letter options may be grouped ("-ti"); an option's value follows it
// directly ("-fa@x") or as the next argument ("-f a@x").
//   -t              recipients from the headers, the arguments' added to them
//   -f addr, -r addr  envelope sender
//   -N dsn, -R ret, -V envid   delivery status notifications (RFC 3461)
//   -v              the SMTP dialogue on standard error
//   -i, -F name, -B type, -o..., -bm   accepted; change nothing
//   --check         test the settings and the server, send nothing; alone
//   --flush         deliver the queued messages that are due; alone
//   --queue         list the queued messages; alone
// Every other option asks for something this program does not do (another
// mode such as -bs, -bp, -bd or -q, a settings file of the caller's choice
// with -C): the run ends with EIdCommandLineError before anything is read.
#ifndef BRINDLEPORT_DRIVER_COMMAND_LINE_H_
#define BRINDLEPORT_DRIVER_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "driver/exit_status.h"
#include "driver/mail_transaction.h"

namespace brindleport {

// The arguments ask for something the program does not do. Exit status 64.
BRINDLEPORT_DECLARE_EXCEPTION(EIdCommandLineError, EIdException);


struct CommandLine {
  enum class Mode { kSubmit, kCheck, kFlush, kQueue };
  Mode mode = Mode::kSubmit;
  bool recipients_from_headers = false;  // -t
  std::optional<std::string> sender;     // -f or -r; the last one counts
  std::vector<std::string> recipients;   // in argument order
  DsnRequest dsn;                         // -N, -R, -V; the last of each counts
  bool verbose = false;                   // -v
};

// `arguments` without the program's name. Throws EIdCommandLineError, also
// for a recipient argument that holds no address; throws
// EIdInvalidEnvelopeAddress for an argument address that the envelope
// check refuses, and for -f with more than one address.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The envelope to submit: the sender of -f, else the headers' one; the
// argument recipients, else (or with -t, followed by them) the headers'
// recipients. Without arguments this is `from_headers` unchanged.
Envelope CombineEnvelope(const CommandLine& command_line, Envelope from_headers);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_COMMAND_LINE_H_
