// The queue entry's header, its id and the retry waits, in memory; the
// queue's files and commands are tested end to end (tests/e2e).
#include "driver/queue.h"

#include <gtest/gtest.h>

#include "platform/path.h"
#include "tests/driver/fake_os.h"

namespace brindleport {
namespace {

// Checks in memory that a queue entry's header survives being written and read back, that foreign
// or partial headers are refused, that entry ids sort by time and are recognised, that the retry
// wait grows as expected, and how queue settings resolve a directory and a lifetime. Sample builds
// one entry whose fields are the awkward cases: an empty sender, a non-ASCII recipient domain, a
// failure text holding CR, LF and a backslash, and DSN fields holding a comma, a backslash and
// line breaks. The header test runs it through EntryHeader and then ParseEntryHeader, and every
// field must come back unchanged.
QueueEntry Sample() {
  QueueEntry entry;
  entry.created = 1766000000;
  entry.attempts = 3;
  entry.next_try = 1766000240;
  entry.last_status = 69;
  entry.last_failure = "EIdSocketError: Socket エラー # 10061\r\n接続\\拒否";
  entry.envelope = {"", {"a@example.com", "b@例え.jp"}, {"SUCCESS,DELAY", "FULL", "id\\x\r\n"}};
  entry.size = 1234;
  return entry;
}

TEST(QueueEntryTest, HeaderReadsBackAsWritten) {
  const QueueEntry entry = Sample();
  const std::string header = EntryHeader(entry);
  // The header ends in a blank line. The parser is given the text minus its last newline, so each
  // header line keeps its own line end and only the separator is dropped.
  ASSERT_EQ(header.substr(header.size() - 2), "\n\n");
  // One header line each: the report's line breaks are escaped.
  EXPECT_EQ(header.find("\r"), std::string::npos);
  const std::optional<QueueEntry> read = ParseEntryHeader(header.substr(0, header.size() - 1));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->created, entry.created);
  EXPECT_EQ(read->attempts, entry.attempts);
  EXPECT_EQ(read->next_try, entry.next_try);
  EXPECT_EQ(read->last_status, entry.last_status);
  EXPECT_EQ(read->last_failure, entry.last_failure);
  // The refusal cases show that a header with no Sender line is refused, so an empty sender must
  // still be written as its own line and read back as empty.
  EXPECT_EQ(read->envelope.sender, "");
  EXPECT_EQ(read->envelope.recipients, entry.envelope.recipients);
  EXPECT_EQ(read->envelope.dsn.notify, entry.envelope.dsn.notify);
  EXPECT_EQ(read->envelope.dsn.ret, entry.envelope.dsn.ret);
  EXPECT_EQ(read->envelope.dsn.envid, entry.envelope.dsn.envid);
  EXPECT_EQ(read->size, entry.size);
}

TEST(QueueEntryTest, ForeignOrIncompleteHeadersAreRefused) {
  const std::string good = EntryHeader(Sample());
  // Each case breaks exactly one rule: a format number other than 1 on the first line, a header
  // cut before Size, a missing Recipient or Sender line, a negative size, or a trailing line with
  // no key.
  const struct {
    const char* name;
    std::string header;
  } cases[] = {
      {"empty", ""},
      {"another format", "Brindleport-Queue-Entry: 2\n" + good.substr(good.find('\n') + 1)},
      {"no size", good.substr(0, good.find("Size: "))},
      {"no recipient", "Brindleport-Queue-Entry: 1\nSender: a@x\nSize: 1\n"},
      {"no sender", "Brindleport-Queue-Entry: 1\nRecipient: a@x\nSize: 1\n"},
      {"a number that is none", "Brindleport-Queue-Entry: 1\nSender: \nRecipient: a@x\nSize: -1\n"},
      {"a line without a key", "Brindleport-Queue-Entry: 1\nSender: \nRecipient: a@x\nSize: 1\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseEntryHeader(c.header).has_value());
  }
}

TEST(QueueEntryTest, IdsSortByTimeAndAreRecognised) {
  // 2026-12-17 14:13:34.000123 UTC
  const std::string id = NewEntryId(int64_t{1797516814} * 1000000 + 123);
  // The id starts with the UTC time to the microsecond in a fixed width, so plain string order is
  // time order, as the next check confirms.
  EXPECT_EQ(id.substr(0, 24), "20261217T141334.000123Z-");
  EXPECT_TRUE(IsEntryId(id));
  EXPECT_LT(NewEntryId(1000000), NewEntryId(2000000));
  // Refused names: empty, a staged temporary name, a plain word, a suffix with a character outside
  // the allowed set, and a suffix one character short.
  for (const char* name : {"", ".staged-abc123", "failed", "20261217T141334.000123Z-0000000G",
                           "20261217T141334.000123Z-0000000"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsEntryId(name));
  }
}

TEST(QueueEntryTest, TheWaitDoublesUpToAnHour) {
  // The wait is 60 seconds doubled for each attempt after the first, so 6 attempts give 60 × 32 =
  // 1920. Seven would give 3840 and is held at 3600, as is every larger count up to one million.
  const std::pair<int32_t, int64_t> cases[] = {{1, 60},   {2, 120},   {3, 240},  {6, 1920},
                                               {7, 3600}, {50, 3600}, {1000000, 3600}};
  for (const auto& [attempts, wait] : cases) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(RetryWaitSeconds(attempts), wait);
  }
}

TEST(QueueSettingsTest, ARelativeDirectoryIsTheSettingsFilesAndTheLifetimeHasAFloor) {
  FakeOs os;
  const std::string path = FakeOs::PathOf("Brindleport.ini");
  // A separator is added where none ends the name: the system's own.
  const std::string separator(1, kPathSeparators.front());
  // With no queue_dir the directory is empty. A relative name resolves against the settings file's
  // directory, /opt/bp/. A lifetime of 2 is kept, while 0 or a non-number gives 5. Spaces around
  // the equals sign are accepted.
  const struct {
    const char* settings;
    std::string directory;
    int32_t lifetime;
  } cases[] = {
      {"[sendmail]\n", "", 5},
      {"[sendmail]\nqueue_dir=spool\nqueue_lifetime=2\n", "/opt/bp/spool" + separator, 2},
      {"[sendmail]\nqueue_dir=/var/spool/bp/\nqueue_lifetime=0\n", "/var/spool/bp/", 5},
      {"[sendmail]\nqueue_dir = /var/spool/bp\nqueue_lifetime=x\n", "/var/spool/bp" + separator, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    os.files[path] = c.settings;
    const QueueSettings queue = ReadQueueSettings(os, path);
    EXPECT_EQ(queue.directory, c.directory);
    EXPECT_EQ(queue.lifetime_days, c.lifetime);
  }
}

}  // namespace
}  // namespace brindleport
