/*
 * Runs the queue commands over the entries in a queue directory. A flush first checks that the
 * directory is writable, removes abandoned staged files, then tries each due entry under its lock.
 * Each entry ends in one of four ways: removed after delivery, rewritten with a later try time,
 * moved to the failed directory, or copied there raw when it cannot be parsed. The flush's exit
 * status is kept in one field: each permanent failure, undeletable delivered entry or unwritable
 * log overwrites it, so the last such event wins.
 */
#include "driver/flush.h"

#include <algorithm>
#include <vector>

#include "driver/run.h"
#include "platform/path.h"

namespace brindleport {
namespace {

// Joins the recipients with ", "; an envelope without recipients gives "".
std::string Recipients(const Envelope& envelope) {
  std::string list;
  for (const std::string& recipient : envelope.recipients) {
    if (!list.empty()) list += ", ";
    list += recipient;
  }
  return list;
}

// Rounded to the unit shown: a wait of 239 s is "4m".
std::string Duration(int64_t seconds) {
  // Each unit is used from twice its size upward, and each branch rounds half up. For example,
  // 7200 s gives (7200 + 1800) / 3600 = 2, shown as "2h".
  if (seconds < 120) return std::to_string(seconds) + "s";
  if (seconds < 2 * 3600) return std::to_string((seconds + 30) / 60) + "m";
  if (seconds < 2 * 86400) return std::to_string((seconds + 1800) / 3600) + "h";
  return std::to_string((seconds + 43200) / 86400) + "d";
}

// Entry ids in the directory, oldest first. Throws EIdQueueUnreadable.
std::vector<std::string> EntryIds(Os& os, const std::string& directory) {
  std::optional<std::vector<std::string>> names = os.ListDirectory(directory);
  if (!names) {
    throw EIdQueueUnreadable("キュー ディレクトリ \"" + directory + "\" を読み込めません。");
  }
  std::vector<std::string> ids;
  for (std::string& name : *names) {
    if (IsEntryId(name)) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Works on one queue directory with borrowed settings. The referenced objects must outlive the
// flush.
class Flush {
 public:
  Flush(Os& os, MailTransaction& transaction, const QueueSettings& queue,
        const SubmissionSettings& settings, const std::string& log_directory)
      : os_(os),
        transaction_(transaction),
        queue_(queue),
        settings_(settings),
        log_directory_(log_directory) {}

  int Run() {
    // A delivered entry must be removable: a flush that cannot write to the
    // directory would send every entry again on each run.
    os_.CreateStagedFile(queue_.directory).reset();
    // Leftovers are cleared before the ids are listed. Staged names are not entry ids, so EntryIds
    // would skip them in any case.
    RemoveLeftovers();
    for (const std::string& id : EntryIds(os_, queue_.directory)) Try(id);
    return status_;
  }

 private:
  void Say(const std::string& line) { os_.WriteStandardOutput(os_.EncodeLocaleText(line + "\n")); }

  void Try(const std::string& id) {
    // The lock is held for the whole attempt through `locked`. This is what keeps a concurrent
    // flush from delivering the same entry.
    const std::unique_ptr<LockedEntry> locked = LockedEntry::Open(os_, queue_.directory, id);
    if (locked == nullptr) return;  // another run has it, or it is gone
    if (!locked->entry()) {
      KeepDamaged(id, *locked);
      return;
    }
    // This is a copy, because Failed updates its attempts, status and report before writing it
    // back.
    QueueEntry entry = *locked->entry();
    const int64_t now = NowSeconds();
    // An entry that is not yet due is left untouched and does not change the exit status.
    if (entry.next_try > now) return;
    const std::string head = id + " to " + Recipients(entry.envelope) + ": ";
    // The lifetime is widened to 64 bits before multiplying. For example, 30 days is 2,592,000 s.
    // An expired entry keeps the status of its last failure, or kExitUnavailable when it has never
    // failed.
    if (now - entry.created > int64_t{queue_.lifetime_days} * 86400) {
      const std::string line = "expired after " + std::to_string(queue_.lifetime_days) +
                               " days: " + entry.last_failure;
      MoveToFailed(entry, *locked, line, entry.last_status != 0 ? entry.last_status : 69);
      Say(head + OnOneLine(line));
      return;
    }
    MessageStore message(os_);
    // The message is read while the lock is still held, so a concurrent rewrite of the entry
    // cannot interleave with the read.
    locked->ReadMessage(&message);
    try {
      transaction_.Submit(settings_, entry.envelope, message);
    } catch (const Exception& failure) {
      const int status = transaction_.ExitStatusFor(failure);
      if (status == kExitConfig) throw;  // the settings' fault, not the entry's
      if (status != kExitSuccess) {
        Failed(head, &entry, *locked, failure, status);
        return;
      }
      // Accepted; only the later RSET or QUIT was refused.
    }
    // Removed only now: a crash before this line sends the message again.
    if (!os_.RemoveFile(queue_.directory + id)) {
      Say(head + "delivered, but its entry could not be removed: it will be sent again");
      status_ = kExitCantCreate;
      return;
    }
    Say(head + "delivered");
  }

  // A temporary failure only reschedules the entry and leaves status_ unchanged. Only a permanent
  // failure changes the exit status.
  void Failed(const std::string& head, QueueEntry* entry, const LockedEntry& locked,
              const Exception& failure, int status) {
    const std::string report = ReportLine(failure);
    entry->last_status = status;
    entry->last_failure = report;
    if (!transaction_.IsTemporaryFailure(failure)) {
      MoveToFailed(*entry, locked, report, status);
      Say(head + "failed: " + OnOneLine(report));
      return;
    }
    ++entry->attempts;
    const int64_t wait = RetryWaitSeconds(entry->attempts);
    entry->next_try = NowSeconds() + wait;
    // The entry is rewritten in place in the queue directory, with the new attempt count and
    // next_try.
    locked.WriteAs(os_, *entry, queue_.directory, queue_.directory + entry->id);
    Say(head + "deferred, next try in " + Duration(wait) + ": " + OnOneLine(report));
  }

  // The copy in the failed directory is written before the queue entry is removed. A crash in
  // between therefore leaves the entry in both places rather than in neither.
  void MoveToFailed(const QueueEntry& entry, const LockedEntry& locked, const std::string& report,
                    int status) {
    const std::string failed = FailedDirectory();
    locked.WriteAs(os_, entry, failed, failed + entry.id);
    os_.RemoveFile(queue_.directory + entry.id);
    Log("failed " + entry.id + ": " + report);
    status_ = status;
  }

  void KeepDamaged(const std::string& id, const LockedEntry& locked) {
    const std::string failed = FailedDirectory();
    std::unique_ptr<StagedFile> copy = os_.CreateStagedFile(failed);
    // The bytes could not be parsed as an entry, so they are copied unchanged rather than
    // rewritten.
    locked.CopyRaw(copy.get());
    copy->Commit(failed + id, true);
    os_.RemoveFile(queue_.directory + id);
    const std::string report = ReportLine(EIdQueueEntryDamaged(kQueueEntryDamagedMessage));
    Log("failed " + id + ": " + report);
    Say(id + ": failed: " + report);
    status_ = kExitSoftware;
  }

  // The directory is made on every call. The trailing separator lets callers append an id
  // directly.
  std::string FailedDirectory() {
    const std::string failed = queue_.directory + kFailedDirectoryName;
    if (!os_.MakeDirectory(failed)) {
      throw EFCreateError(FileCreateErrorMessage(failed));
    }
    return failed + kPathSeparators.front();
  }

  // The log holds the last report; a log that cannot be written does not
  // stop the deliveries.
  void Log(const std::string& line) {
    try {
      RewriteLog(os_, log_directory_, line);
    } catch (const Exception& failure) {
      os_.WriteStandardError(os_.EncodeText(
          TextDestination::kStandardError, LastResortNotice(failure, "brindleport", "RewriteLog")));
      status_ = kExitReportFailed;
    }
  }

  // Temporary files of runs that died while writing an entry: a live
  // writer holds its file's lock.
  void RemoveLeftovers() {
    const std::optional<std::vector<std::string>> names = os_.ListDirectory(queue_.directory);
    if (!names) return;
    for (const std::string& name : *names) {
      // rfind with position 0 tests only for the prefix.
      if (name.rfind(".staged-", 0) != 0) continue;
      // A lock that can be taken means no live writer holds the file, so it is safe to remove.
      if (os_.TryLockFile(queue_.directory + name) != nullptr) {
        os_.RemoveFile(queue_.directory + name);
      }
    }
  }

  Os& os_;
  MailTransaction& transaction_;
  const QueueSettings& queue_;
  const SubmissionSettings& settings_;
  const std::string& log_directory_;
  int status_ = kExitSuccess;
};

// Each line is read under the same lock a flush uses. An entry whose lock cannot be taken is shown
// as being delivered.
int ListQueue(Os& os, const QueueSettings& queue) {
  const int64_t now = NowSeconds();
  const std::vector<std::string> ids = EntryIds(os, queue.directory);
  for (const std::string& id : ids) {
    const std::unique_ptr<LockedEntry> locked = LockedEntry::Open(os, queue.directory, id);
    std::string line = id + " ";
    if (locked == nullptr) {
      line += "being delivered";
    } else if (!locked->entry()) {
      line += "damaged";
    } else {
      const QueueEntry& entry = *locked->entry();
      // The age is clamped at 0, so a creation time in the future shows "0s" instead of a negative
      // age.
      line += "age " + Duration(std::max<int64_t>(now - entry.created, 0)) + ", next try " +
              (entry.next_try > now ? "in " + Duration(entry.next_try - now) : "now") + ", to " +
              Recipients(entry.envelope) + ", last failure: " + OnOneLine(entry.last_failure);
    }
    os.WriteStandardOutput(os.EncodeLocaleText(line + "\n"));
  }
  os.WriteStandardOutput(os.EncodeLocaleText("queue " + queue.directory + ": " +
                                             std::to_string(ids.size()) + " waiting\n"));
  // Listing always succeeds; damaged or locked entries do not change the status.
  return kExitSuccess;
}

}  // namespace

int RunQueueCommand(Os& os, MailTransaction& transaction, CommandLine::Mode mode,
                    const QueueSettings& queue, const SubmissionSettings& settings,
                    const std::string& log_directory) {
  // Both modes need a directory, so the check comes before the dispatch.
  if (queue.directory.empty()) {
    throw EIdQueueNotConfigured("queue_dir が設定されていません。");
  }
  if (mode == CommandLine::Mode::kQueue) return ListQueue(os, queue);
  return Flush(os, transaction, queue, settings, log_directory).Run();
}

// Failures are reported within the returned line instead of being thrown, so --check can go on to
// its other lines.
std::string QueueCheckLine(Os& os, const QueueSettings& queue) {
  if (queue.directory.empty()) return "";
  std::string line = "queue: " + queue.directory;
  try {
    // Usable: a new entry can be written there, and the entries read.
    os.CreateStagedFile(queue.directory).reset();
    line += " usable, " + std::to_string(EntryIds(os, queue.directory).size()) + " waiting";
  } catch (const Exception& failure) {
    line += " not usable: " + OnOneLine(ReportLine(failure));
  }
  return line;
}

}  // namespace brindleport
