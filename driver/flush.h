// The queue's commands: `--flush` delivers the entries that are due, oldest
// first, with the current settings; `--queue` lists the entries; and the
// queue's line of `--check`.
//
// A flush tries an entry only under its lock, so two flushes at once, or a
// flush beside new submissions, deliver each entry once. Delivered entries
// are removed only after the server accepted the message: a crash in
// between delivers it again (at least once, never lost). A temporary
// failure keeps the entry and doubles its wait; a permanent one, or an
// entry older than queue_lifetime, moves it to the "failed" directory and
// logs its report line.
#ifndef BRINDLEPORT_DRIVER_FLUSH_H_
#define BRINDLEPORT_DRIVER_FLUSH_H_

#include <string>

#include "driver/command_line.h"
#include "driver/mail_transaction.h"
#include "driver/queue.h"
#include "driver/settings.h"
#include "platform/os.h"

namespace brindleport {

// Runs --flush or --queue (`mode`) on `queue` and returns the exit status:
// for a flush 0 when no entry failed permanently in this run, else the
// status of the last permanent failure. Each entry tried, or listed, is one
// line on standard output; a permanent failure's report line also goes to
// the log in `log_directory`. Throws EIdQueueNotConfigured when no queue is
// set, EIdQueueUnreadable, EFCreateError when a flush cannot write to the
// directory (nothing is tried then); a delivery failing for the settings' sake (exit
// 78) ends the flush, the entry kept, with that failure.
int RunQueueCommand(Os& os, MailTransaction& transaction, CommandLine::Mode mode,
                    const QueueSettings& queue, const SubmissionSettings& settings,
                    const std::string& log_directory);

// The line --check shows about `queue`: whether the directory takes new
// entries and how many wait; empty when no queue is set.
std::string QueueCheckLine(Os& os, const QueueSettings& queue);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_FLUSH_H_
