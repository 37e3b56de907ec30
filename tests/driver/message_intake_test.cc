#include "driver/message_intake.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/line_reader.h"
#include "tests/driver/fake_os.h"
#include "tests/support/raises.h"

namespace brindleport {
namespace {

std::string Identity(std::string_view bytes) { return std::string(bytes); }

// Serves `head`, then `length` bytes of 'x', then `tail`, without holding
// the long part; notes the most heap in use at any of its reads.
class LongLineSource : public ByteSource {
 public:
  LongLineSource(std::string head, uint64_t length, std::string tail)
      : head_(std::move(head)), length_(length), tail_(std::move(tail)),
        baseline_(HeapInUse()) {}

  size_t Read(char* buffer, size_t size) override {
    peak_ = std::max(peak_, HeapInUse());
    const uint64_t long_end = head_.size() + length_;
    size_t n = 0;
    while (n < size && served_ < long_end + tail_.size()) {
      size_t take;
      if (served_ < head_.size()) {
        take = std::min<uint64_t>(size - n, head_.size() - served_);
        std::memcpy(buffer + n, head_.data() + served_, take);
      } else if (served_ < long_end) {
        take = std::min<uint64_t>(size - n, long_end - served_);
        std::memset(buffer + n, 'x', take);
      } else {
        take = std::min<uint64_t>(size - n, long_end + tail_.size() - served_);
        std::memcpy(buffer + n, tail_.data() + (served_ - long_end), take);
      }
      n += take;
      served_ += take;
    }
    return n;
  }

  // Heap growth since the source was made. Zero where the allocator is not
  // glibc's (under AddressSanitizer): the check then proves nothing.
  size_t PeakGrowth() const { return peak_ > baseline_ ? peak_ - baseline_ : 0; }

 private:
#ifdef _WIN32
  // The memory the process has committed (its private bytes): a line held
  // whole, in any heap, is in it.
  static size_t HeapInUse() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PagefileUsage;
  }
#else
  // Large blocks are mapped on their own and counted apart.
  static size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  }
#endif

  std::string head_;
  uint64_t length_;
  std::string tail_;
  uint64_t served_ = 0;
  size_t baseline_;
  size_t peak_ = 0;
};

// Keeps no bytes, only what the heap check needs to know about them.
class CountingOs : public FakeOs {
 public:
  struct Counts {
    uint64_t bytes = 0;
    uint64_t x_bytes = 0;
    std::string head;
  };

  std::unique_ptr<TemporaryFile> CreateTemporaryFile() override {
    return std::make_unique<CountingFile>(&counts);
  }

  Counts counts;

 private:
  class CountingFile : public TemporaryFile {
   public:
    explicit CountingFile(Counts* counts) : counts_(counts) {}
    void Append(std::string_view bytes) override {
      counts_->bytes += bytes.size();
      counts_->x_bytes += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), 'x'));
      if (counts_->head.size() < 16) counts_->head.append(bytes.substr(0, 16 - counts_->head.size()));
    }
    size_t ReadAt(uint64_t, char*, size_t) const override { return 0; }

   private:
    Counts* counts_;
  };
};

TEST(MessageIntakeTest, ALongBodyLineIsNeverHeldWhole) {
  constexpr uint64_t kLength = 48 * 1024 * 1024;
  CountingOs os;
  MessageStore store(os);
  LongLineSource source("To: r@y\r\n\r\n.", kLength, "\r\nend\r\n");
  const Envelope envelope = ReadMessage(source, StreamKind::kPipeOrFile, Identity, &store);
  EXPECT_EQ(envelope.recipients, std::vector<std::string>{"r@y"});
  EXPECT_LT(source.PeakGrowth(), 4u * 1024 * 1024);
  EXPECT_EQ(store.LineCount(), 4u);
  // The header line, the empty line, the long line dot-stuffed, "end".
  EXPECT_EQ(store.Size(), 9 + 2 + 2 + kLength + 2 + 5);
  EXPECT_EQ(os.counts.head, "To: r@y\r\n\r\n..xxx");
  // All but the tail still in memory went to the file.
  EXPECT_GE(os.counts.x_bytes + MessageStore::kChunkSize, kLength);
}

TEST(MessageIntakeTest, HeaderSectionIsHeldUpTo16MiB) {
  // Header lines of a fixed wire size (CR LF included), then the empty line.
  const auto message = [](uint64_t header_size) {
    const uint64_t lines_size = header_size - 2;  // all but the empty line
    std::string text = "X: " + std::string(lines_size % 1000 + 995, 'y') + "\r\n";
    while (text.size() < lines_size) text += "X: " + std::string(995, 'y') + "\r\n";
    return text + "\r\nbody\r\n";
  };
  for (const uint64_t size : {kMaxHeaderSectionSize, kMaxHeaderSectionSize + 1}) {
    SCOPED_TRACE(size);
    FakeOs os;
    MessageStore store(os);
    const std::string bytes = message(size);
    StringByteSource source(bytes);
    if (size <= kMaxHeaderSectionSize) {
      EXPECT_NO_THROW(ReadMessage(source, StreamKind::kPipeOrFile, Identity, &store));
    } else {
      EXPECT_TRUE(Raises<EIdHeaderSectionTooLarge>(
          [&] { ReadMessage(source, StreamKind::kPipeOrFile, Identity, &store); },
          "EIdHeaderSectionTooLarge", "メッセージのヘッダー部が大きすぎます (16 MiB を超えています)"));
    }
  }
}

TEST(MessageIntakeTest, OneHugeHeaderLineIsRefusedWithoutBeingHeld) {
  FakeOs os;
  MessageStore store(os);
  LongLineSource source("To: ", 100 * 1024 * 1024, "@x\r\n\r\n");
  EXPECT_THROW(ReadMessage(source, StreamKind::kPipeOrFile, Identity, &store),
               EIdHeaderSectionTooLarge);
  EXPECT_LT(source.PeakGrowth(), 2 * kMaxHeaderSectionSize + 4 * 1024 * 1024);
}

}  // namespace
}  // namespace brindleport
