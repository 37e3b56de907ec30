/*
 * Keeps messages whose delivery failed for a reason a later try may cure, one file per entry in
 * the queue directory. Each file holds a header of "Key: value" lines, ended by an empty line,
 * followed by the message's wire bytes. QueueForLater decides whether to queue, and AddToQueue
 * writes the entry through a staged file committed under a new time-stamped id. LockedEntry::Open
 * locks a file, parses and checks its header, and confirms that the body is exactly Size bytes.
 * WriteAs rewrites an entry under a new header by copying the old body after it.
 */
#include "driver/queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "driver/command_line.h"
#include "driver/envelope_address.h"
#include "driver/run.h"
#include "platform/path.h"
#include "driver/settings.h"

namespace brindleport {
namespace {

// ParseEntryHeader refuses any file whose first line is not exactly this.
constexpr char kFormatLine[] = "Brindleport-Queue-Entry: 1";
// A header this large is no header of ours (the envelope of a 16 MiB
// header section stays well below it).
constexpr uint64_t kMaxHeaderBytes = 64 * 1024 * 1024;

// Report lines hold line breaks; a header line holds none.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, so Unescaped can tell a text's own backslash followed by n
    // from an escaped line feed. The bytes a, backslash, n are written as a, two backslashes, n
    // and read back unchanged.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash as the last byte is kept as it is. A backslash before any character other than r
    // or n yields that character, so two backslashes give one.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
  }
  return out;
}

std::optional<int64_t> ParseNumber(std::string_view text) {
  // At most 18 digits keeps the value below ten to the eighteenth, so it cannot overflow int64_t.
  // No sign is accepted, so negative values are refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool IsAbsolute(std::string_view path) {
  // A leading slash or backslash counts as absolute, and so does a colon in the second place, as
  // in "C:".
  return !path.empty() &&
         (path.front() == '/' || path.front() == '\\' || (path.size() > 1 && path[1] == ':'));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Only lowercase is accepted, matching the %08x that NewEntryId writes.
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Throws unless `dsn` holds what the command line would have taken.
void CheckDsnRequest(const DsnRequest& dsn) {
  // Rebuilds the -N, -R and -V arguments and runs them through the command-line parser. If the
  // parsed request differs in any field, the entry counts as damaged.
  std::vector<std::string> arguments;
  if (!dsn.notify.empty()) arguments.insert(arguments.end(), {"-N", dsn.notify});
  if (!dsn.ret.empty()) arguments.insert(arguments.end(), {"-R", dsn.ret});
  if (!dsn.envid.empty()) arguments.insert(arguments.end(), {"-V", dsn.envid});
  const DsnRequest parsed = ParseCommandLine(arguments).dsn;
  if (parsed.notify != dsn.notify || parsed.ret != dsn.ret || parsed.envid != dsn.envid) {
    throw EIdQueueEntryDamaged(kQueueEntryDamagedMessage);
  }
}

}  // namespace

std::optional<int> QueueExitStatusFor(const Exception& failure) {
  // Only these two queue failures have a status of their own. nullopt leaves the choice of status
  // to the caller.
  if (dynamic_cast<const EIdQueueNotConfigured*>(&failure) != nullptr) return kExitConfig;
  if (dynamic_cast<const EIdQueueUnreadable*>(&failure) != nullptr) return kExitIoError;
  return std::nullopt;
}

QueueSettings ReadQueueSettings(Os& os, const std::string& settings_path) {
  QueueSettings queue;
  std::string directory = ReadSettingText(os, settings_path, kSettingsSection, "queue_dir", "");
  const int32_t lifetime = ReadSettingInteger(os, settings_path, kSettingsSection,
                                              "queue_lifetime", kDefaultQueueLifetimeDays);
  // A lifetime below one day falls back to the default, so 0 or -3 both give
  // kDefaultQueueLifetimeDays.
  queue.lifetime_days = lifetime >= 1 ? lifetime : kDefaultQueueLifetimeDays;
  if (directory.empty()) return queue;
  // The caller's working directory is no place to look for it.
  if (!IsAbsolute(directory)) directory = DirectoryOf(settings_path) + directory;
  // The directory always ends in a separator, so entry paths elsewhere in this file are built as
  // directory + id.
  if (kPathSeparators.find(directory.back()) == std::string_view::npos) {
    directory += kPathSeparators.front();
  }
  queue.directory = std::move(directory);
  return queue;
}

std::string EntryHeader(const QueueEntry& entry) {
  // Lines end in LF only, and the final empty line is the mark Open searches for. Texts that may
  // hold line breaks go through Escaped; Dsn-Notify and Dsn-Ret are written as they stand.
  std::string header = std::string(kFormatLine) + "\n";
  header += "Created: " + std::to_string(entry.created) + "\n";
  header += "Attempts: " + std::to_string(entry.attempts) + "\n";
  header += "Next-Try: " + std::to_string(entry.next_try) + "\n";
  header += "Last-Status: " + std::to_string(entry.last_status) + "\n";
  header += "Last-Failure: " + Escaped(entry.last_failure) + "\n";
  header += "Sender: " + Escaped(entry.envelope.sender) + "\n";
  for (const std::string& recipient : entry.envelope.recipients) {
    header += "Recipient: " + Escaped(recipient) + "\n";
  }
  // The DSN request goes out with the entry as it would have with the run.
  const DsnRequest& dsn = entry.envelope.dsn;
  if (!dsn.notify.empty()) header += "Dsn-Notify: " + dsn.notify + "\n";
  if (!dsn.ret.empty()) header += "Dsn-Ret: " + dsn.ret + "\n";
  if (!dsn.envid.empty()) header += "Dsn-Envid: " + Escaped(dsn.envid) + "\n";
  header += "Size: " + std::to_string(entry.size) + "\n\n";
  return header;
}

std::optional<QueueEntry> ParseEntryHeader(std::string_view header) {
  QueueEntry entry;
  bool format = false;
  bool sender = false;
  bool size = false;
  // The first line must be the format line. A line without ": ", or a non-numeric value under a
  // key not handled above, refuses the whole header. Unknown keys with numeric values are ignored.
  while (!header.empty()) {
    const size_t end = header.find('\n');
    const std::string_view line = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    if (!format) {
      if (line != kFormatLine) return std::nullopt;
      format = true;
      continue;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    std::optional<int64_t> number;
    if (key == "Sender") {
      entry.envelope.sender = Unescaped(value);
      sender = true;
    } else if (key == "Recipient") {
      entry.envelope.recipients.push_back(Unescaped(value));
    } else if (key == "Last-Failure") {
      entry.last_failure = Unescaped(value);
    } else if (key == "Dsn-Notify") {
      entry.envelope.dsn.notify = value;
    } else if (key == "Dsn-Ret") {
      entry.envelope.dsn.ret = value;
    } else if (key == "Dsn-Envid") {
      entry.envelope.dsn.envid = Unescaped(value);
    } else if (!(number = ParseNumber(value))) {
      return std::nullopt;
    } else if (key == "Created") {
      entry.created = *number;
    } else if (key == "Attempts") {
      // Attempts is capped at 1000000 and Last-Status at 255, so the casts to int32_t cannot wrap.
      entry.attempts = static_cast<int32_t>(std::min<int64_t>(*number, 1000000));
    } else if (key == "Next-Try") {
      entry.next_try = *number;
    } else if (key == "Last-Status") {
      entry.last_status = static_cast<int32_t>(std::min<int64_t>(*number, 255));
    } else if (key == "Size") {
      entry.size = static_cast<uint64_t>(*number);
      size = true;
    }
  }
  // Sender, Size and at least one Recipient are required. An empty Sender value still counts as
  // present.
  if (!format || !sender || !size || entry.envelope.recipients.empty()) return std::nullopt;
  return entry;
}

std::string NewEntryId(int64_t now_us) {
  using namespace std::chrono;
  // Formats the UTC time to the microsecond, then 32 random bits in lowercase hex. now_us 0 gives
  // "19700101T000000.000000Z-" and eight hex digits, 32 characters in all, within the 40-byte
  // buffer.
  const sys_time<microseconds> now{microseconds(now_us)};
  const sys_days day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(now - day);
  std::random_device random;
  char id[40];
  std::snprintf(id, sizeof id, "%04d%02u%02uT%02d%02d%02d.%06dZ-%08x", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()), unsigned(random()));
  return id;
}

bool IsEntryId(std::string_view name) {
  // yyyymmddThhmmss.uuuuuuZ-xxxxxxxx
  constexpr std::string_view kShape = "99999999T999999.999999Z-ffffffff";
  // In the shape, 9 stands for any digit and f for a lowercase hex digit. Every other character
  // must match itself.
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char shape = kShape[i];
    if (shape == '9' ? !IsDigit(name[i]) : shape == 'f' ? !IsHex(name[i]) : name[i] != shape) {
      return false;
    }
  }
  return true;
}

int64_t NowMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowSeconds() { return NowMicroseconds() / 1000000; }

int64_t RetryWaitSeconds(int32_t attempts) {
  // The wait doubles once for each attempt after the first, stopping at kLongestRetryWaitSeconds;
  // the early stop also keeps it from overflowing. Attempts 1 gives the first wait, 3 gives four
  // times it, and 0 or less gives the first wait.
  int64_t wait = kFirstRetryWaitSeconds;
  for (int32_t i = 1; i < attempts && wait < kLongestRetryWaitSeconds; ++i) wait *= 2;
  return std::min(wait, kLongestRetryWaitSeconds);
}

std::unique_ptr<LockedEntry> LockedEntry::Open(Os& os, const std::string& directory,
                                               const std::string& id) {
  // A failed lock gives no LockedEntry at all. A damaged file, by contrast, still gets one, but
  // with an empty entry.
  std::unique_ptr<LockedFile> file = os.TryLockFile(directory + id);
  if (file == nullptr) return nullptr;
  // The header ends at the first empty line.
  std::string header;
  char buffer[16384];
  size_t end = std::string::npos;
  // Reads in 16 KiB steps until "\n\n" appears or 64 MiB are read. The search restarts one byte
  // before the new data, so a pair split across two reads is still found.
  while (end == std::string::npos && header.size() < kMaxHeaderBytes) {
    const size_t n = file->ReadAt(header.size(), buffer, sizeof buffer);
    if (n == 0) break;
    const size_t searched_from = header.size() > 0 ? header.size() - 1 : 0;
    header.append(buffer, n);
    end = header.find("\n\n", searched_from);
  }
  std::optional<QueueEntry> entry;
  uint64_t body_offset = 0;
  if (end != std::string::npos) {
    // The parser gets the header with its last LF but without the empty line. The body starts
    // right after the two LFs.
    entry = ParseEntryHeader(std::string_view(header).substr(0, end + 1));
    body_offset = end + 2;
  }
  if (entry) {
    entry->id = id;
    // A hand-made entry must not put bytes into a command line either.
    try {
      CheckEnvelope(entry->envelope);
      CheckDsnRequest(entry->envelope.dsn);
    } catch (const Exception&) {
      entry.reset();
    }
  }
  if (entry) {
    // The whole message must be there, and nothing after it.
    char probe;
    // A byte must exist at the body's last position, and none just past it. With body_offset 200
    // and Size 10, there must be a byte at 209 and none at 210.
    if (file->ReadAt(body_offset + entry->size, &probe, 1) != 0 ||
        (entry->size > 0 && file->ReadAt(body_offset + entry->size - 1, &probe, 1) != 1)) {
      entry.reset();
    }
  }
  return std::unique_ptr<LockedEntry>(new LockedEntry(std::move(file), std::move(entry),
                                                      body_offset, directory + id));
}

void LockedEntry::ReadMessage(MessageStore* store) const {
  std::unique_ptr<char[]> buffer(new char[MessageStore::kChunkSize]);
  uint64_t offset = body_offset_;
  // Copies exactly Size body bytes through AppendWire, so the stored dot-stuffing is not applied a
  // second time.
  const uint64_t end = body_offset_ + entry_->size;
  while (offset < end) {
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(MessageStore::kChunkSize, end - offset));
    const size_t n = file_->ReadAt(offset, buffer.get(), wanted);
    if (n == 0) throw EInOutError(100);  // shorter than it was a moment ago
    store->AppendWire(std::string_view(buffer.get(), n));
    offset += n;
  }
}

void LockedEntry::CopyFrom(uint64_t offset, StagedFile* out) const {
  std::unique_ptr<char[]> buffer(new char[MessageStore::kChunkSize]);
  while (true) {
    // CopyFrom reads until the file ends, not up to a computed size; for the body, Open has
    // checked that the file ends exactly at body_offset + Size.
    const size_t n = file_->ReadAt(offset, buffer.get(), MessageStore::kChunkSize);
    if (n == 0) return;
    out->Append(std::string_view(buffer.get(), n));
    offset += n;
  }
}

void LockedEntry::CopyRaw(StagedFile* out) const { CopyFrom(0, out); }

void LockedEntry::WriteAs(Os& os, const QueueEntry& entry, const std::string& directory,
                          const std::string& path) const {
  std::unique_ptr<StagedFile> out = os.CreateStagedFile(directory);
  // The new header goes before the old body, so the counters and the last failure can change while
  // the message bytes are copied unchanged.
  out->Append(EntryHeader(entry));
  CopyFrom(body_offset_, out.get());
  // Windows cannot rename over a file that is open, even one of ours.
  if (path == own_path_) file_->PrepareForReplacement();
  out->Commit(path, true);
}

std::string AddToQueue(Os& os, const std::string& directory, const Envelope& envelope,
                       const MessageStore& message, const std::string& failure, int status) {
  const int64_t now_us = NowMicroseconds();
  QueueEntry entry;
  entry.id = NewEntryId(now_us);
  // The creation time is the id's instant in whole seconds. The first try counts as attempt one,
  // so the next try falls RetryWaitSeconds(1) later.
  entry.created = now_us / 1000000;
  entry.attempts = 1;
  entry.next_try = entry.created + RetryWaitSeconds(1);
  entry.last_status = status;
  entry.last_failure = failure;
  entry.envelope = envelope;
  entry.size = message.Size();
  std::unique_ptr<StagedFile> file = os.CreateStagedFile(directory);
  file->Append(EntryHeader(entry));
  // The header's Size is message.Size(), the same wire bytes ForEachChunk writes here, which is
  // what Open's probes later check.
  message.ForEachChunk([&file](std::string_view chunk) { file->Append(chunk); });
  file->Commit(directory + entry.id, false);
  return entry.id;
}

bool QueueForLater(Os& os, const std::string& settings_path, const std::string& log_directory,
                   const MailTransaction& transaction, const Exception& failure,
                   const Envelope& envelope, const MessageStore& message) {
  const int status = transaction.ExitStatusFor(failure);
  // A message is queued only when the server had not yet accepted it and the transaction calls the
  // failure temporary. Anything else is left for the caller to report.
  if (status == kExitSuccess || !transaction.IsTemporaryFailure(failure)) return false;
  const std::string report = ReportLine(failure);
  std::string id;
  try {
    const QueueSettings queue = ReadQueueSettings(os, settings_path);
    // Without a queue_dir setting there is no queue, so the failure is reported as usual.
    if (queue.directory.empty()) return false;
    id = AddToQueue(os, queue.directory, envelope, message, report, status);
  } catch (const Exception&) {
    // Never "queued" when it was not: the delivery's failure is reported.
    return false;
  }
  try {
    // The log note is written only after the entry has been committed.
    RewriteLog(os, log_directory, "queued " + id + ": " + report);
  } catch (const Exception& log_failure) {
    // The message is safe; only the note about it is lost.
    os.WriteStandardError(os.EncodeText(TextDestination::kStandardError,
                                        LastResortNotice(log_failure, "brindleport", "RewriteLog")));
  }
  return true;
}

std::string OnOneLine(std::string_view text) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    // CR LF counts as one break: the CR is skipped and the LF becomes a space. "a CR LF b CR c"
    // gives "a b c". Trailing spaces are then trimmed, including any the text had of its own.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace brindleport
