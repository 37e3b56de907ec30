// The mail queue: with queue_dir set, a message whose delivery failed for a
// reason a later try may cure is kept there and delivered by `--flush`.
//
// An entry is one file named by its id (the time it was queued, then a
// random part, so names sort oldest first): a header of "Key: value" lines,
// an empty line, then the message exactly as it goes out in the data phase.
// Entries are written under a temporary name, flushed to disk and renamed
// into place, so a crash never leaves half an entry; an entry is changed
// only by writing it anew the same way, under its lock.
#ifndef BRINDLEPORT_DRIVER_QUEUE_H_
#define BRINDLEPORT_DRIVER_QUEUE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "driver/mail_transaction.h"
#include "driver/message_store.h"
#include "platform/os.h"

namespace brindleport {

// --flush or --queue without queue_dir (exit 78), or the queue directory
// cannot be read (exit 74).
BRINDLEPORT_DECLARE_EXCEPTION(EIdQueueNotConfigured, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdQueueUnreadable, EIdException);
// An entry that is not one this program wrote whole; --flush sets it aside
// unsent (exit 70).
BRINDLEPORT_DECLARE_EXCEPTION(EIdQueueEntryDamaged, EIdException);
inline constexpr char kQueueEntryDamagedMessage[] = "キューのエントリが壊れています。";

// The exit status of the queue's own failures; nullopt for any other.
std::optional<int> QueueExitStatusFor(const Exception& failure);

inline constexpr int32_t kDefaultQueueLifetimeDays = 5;
// The wait after the first temporary failure doubles with every further
// one, up to the longest.
inline constexpr int64_t kFirstRetryWaitSeconds = 60;
inline constexpr int64_t kLongestRetryWaitSeconds = 3600;
inline constexpr char kFailedDirectoryName[] = "failed";

struct QueueSettings {
  // Empty: no queue. Otherwise ends with a path separator; a relative
  // queue_dir is taken from the settings file's directory.
  std::string directory;
  int32_t lifetime_days = kDefaultQueueLifetimeDays;
};

// queue_dir and queue_lifetime (days; below 1 gives the default). Throws
// EIdSettingsFileError as any settings lookup.
QueueSettings ReadQueueSettings(Os& os, const std::string& settings_path);

struct QueueEntry {
  std::string id;
  int64_t created = 0;   // seconds since 1970
  int32_t attempts = 0;  // tries that failed for a temporary reason
  int64_t next_try = 0;
  int32_t last_status = 0;    // exit status of the last failure
  std::string last_failure;   // its report line
  Envelope envelope;
  uint64_t size = 0;          // bytes of the message after the header
};

// The header as written into the entry, with its closing empty line.
std::string EntryHeader(const QueueEntry& entry);
// The entry's fields from its header (the text before the empty line);
// nullopt when it is not one this program wrote.
std::optional<QueueEntry> ParseEntryHeader(std::string_view header);

// A new id for an entry queued at `now_us` (microseconds since 1970).
std::string NewEntryId(int64_t now_us);
// Whether `name` in the queue directory is an entry (not a temporary file,
// not the failed directory).
bool IsEntryId(std::string_view name);

// Seconds and microseconds since 1970, from the system's clock.
int64_t NowSeconds();
int64_t NowMicroseconds();

// The wait before the next try after `attempts` temporary failures.
int64_t RetryWaitSeconds(int32_t attempts);

// An entry opened under its lock (see Os::TryLockFile): its header, and its
// message read in pieces.
class LockedEntry {
 public:
  // nullptr when another run holds it or it is gone. `entry` is nullopt
  // when the file is damaged (not a header this program wrote, an envelope
  // address a submission would refuse, or not as long as its header says).
  static std::unique_ptr<LockedEntry> Open(Os& os, const std::string& directory,
                                           const std::string& id);

  const std::optional<QueueEntry>& entry() const { return entry_; }
  // The message into `store`, in wire form. Throws EInOutError.
  void ReadMessage(MessageStore* store) const;
  // The whole file as it is, for keeping a damaged one.
  void CopyRaw(StagedFile* out) const;
  // Writes `entry` (header) and this entry's message as a new file at
  // `path`, replacing what is there; when that is this entry's own file,
  // nothing can be read from it afterwards. Throws EFCreateError or
  // EWriteError.
  void WriteAs(Os& os, const QueueEntry& entry, const std::string& directory,
               const std::string& path) const;

 private:
  LockedEntry(std::unique_ptr<LockedFile> file, std::optional<QueueEntry> entry,
              uint64_t body_offset, std::string own_path)
      : file_(std::move(file)),
        entry_(std::move(entry)),
        body_offset_(body_offset),
        own_path_(std::move(own_path)) {}
  void CopyFrom(uint64_t offset, StagedFile* out) const;

  std::unique_ptr<LockedFile> file_;
  std::optional<QueueEntry> entry_;
  uint64_t body_offset_;
  std::string own_path_;
};

// Writes a new entry for `envelope` and `message` into `directory`, whose
// delivery failed with `failure` (its report line) and `status`; returns
// its id. Throws EFCreateError or EWriteError: then nothing was queued.
std::string AddToQueue(Os& os, const std::string& directory, const Envelope& envelope,
                       const MessageStore& message, const std::string& failure, int status);

// After Submit failed with `failure`: when queue_dir is set and a later try
// may cure it, queues the message and logs one line naming the entry and
// the failure. False (the failure is to be reported as always) when the
// message was not queued, whatever the reason.
bool QueueForLater(Os& os, const std::string& settings_path, const std::string& log_directory,
                   const MailTransaction& transaction, const Exception& failure,
                   const Envelope& envelope, const MessageStore& message);

// A report line on one line: its line breaks shown as blanks.
std::string OnOneLine(std::string_view text);

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_QUEUE_H_
