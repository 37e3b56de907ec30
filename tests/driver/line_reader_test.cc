/*
 * Checks how LineReader and SplitMessageLines cut a byte stream into lines. The rules covered are
 * CR, LF and CR LF line ends, a lone CR that is dropped, and Ctrl-Z, which counts only when
 * reading from a terminal. Every table row runs at each block size in kBlockSizes, so any line end
 * split across a read boundary gets exercised. Further tests check lines several blocks long, that
 * a read failure propagates out of NextLine, and that reading stops after the first end of data.
 */
#include "driver/line_reader.h"

#include <gtest/gtest.h>

#include "base/exception.h"

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

// Block sizes that put every byte pair of the short inputs on a block
// boundary, and the real one.
constexpr size_t kBlockSizes[] = {1, 2, 3, 5, LineReader::kDefaultBlockSize};

// Rules that hold for both stream kinds: every row must give the same lines from a pipe or file
// and from a terminal.
TEST(LineReaderTest, LineRules) {
  const struct {
    const char* name;
    std::string bytes;
    Lines lines;
  } rows[] = {
      {"nothing", "", {}},
      {"CR LF ends lines, no empty line after the last", "a\r\nb\r\n", {"a", "b"}},
      {"an empty line is a line", "a\r\n\r\n", {"a", ""}},
      {"last line without line end", "a", {"a"}},
      {"LF alone ends a line", "a\nb\r\n", {"a", "b"}},
      {"lone CR is dropped", "a\rb\n", {"ab"}},
      {"CR at the end ends the line", "a\r", {"a"}},
      {"CR CR LF", "a\r\r\nb", {"a", "b"}},
      {"NUL and invalid UTF-8 stay", std::string("\0\xff\xc3(", 4) + "\n", {std::string("\0\xff\xc3(", 4)}},
      {"blank lines stay", " \n\t\n", {" ", "\t"}},
  };
  for (const auto& row : rows) {
    for (size_t block_size : kBlockSizes) {
      SCOPED_TRACE(std::string(row.name) + ", block " + std::to_string(block_size));
      // With block size 1 the "CR CR LF" row has each byte arrive alone, so the reader must hold a
      // CR until the next byte shows whether it starts a CR LF pair.
      EXPECT_EQ(SplitMessageLines(row.bytes, StreamKind::kPipeOrFile, block_size), row.lines);
      EXPECT_EQ(SplitMessageLines(row.bytes, StreamKind::kTerminal, block_size), row.lines);
    }
  }
}

// At a terminal, Ctrl-Z at the start of a line ends the message and drops the rest; inside a line
// it ends that line and reading goes on. From a pipe or file it is an ordinary byte.
TEST(LineReaderTest, CtrlZMarksTheEndOnlyAtAConsole) {
  const struct {
    const char* name;
    std::string bytes;
    Lines from_pipe_or_file;
    Lines from_console;
  } rows[] = {
      {"at a line start", "a\n\x1a" "b\n", {"a", "\x1a" "b"}, {"a"}},
      {"inside a line", "Subject: x\x1a" "Bcc: e@x\n", {"Subject: x\x1a" "Bcc: e@x"},
       {"Subject: x", "Bcc: e@x"}},
      {"first byte", "\x1a" "a\n", {"\x1a" "a"}, {}},
      {"after a lone CR", "a\r\x1a" "b", {"a\x1a" "b"}, {"a", "b"}},
      {"alone on the last line", "a\n\x1a", {"a", "\x1a"}, {"a"}},
  };
  for (const auto& row : rows) {
    for (size_t block_size : kBlockSizes) {
      SCOPED_TRACE(std::string(row.name) + ", block " + std::to_string(block_size));
      EXPECT_EQ(SplitMessageLines(row.bytes, StreamKind::kPipeOrFile, block_size),
                row.from_pipe_or_file);
      EXPECT_EQ(SplitMessageLines(row.bytes, StreamKind::kTerminal, block_size), row.from_console);
    }
  }
}

TEST(LineReaderTest, LongLinesAreReadWhole) {
  // Three blocks plus 17 bytes, so the line spans several reads and ends partway through a block.
  const std::string long_line(3 * LineReader::kDefaultBlockSize + 17, 'x');
  const std::string with_cr = long_line + "\r" + long_line;
  EXPECT_EQ(SplitMessageLines(long_line + "\r\nend"), (Lines{long_line, "end"}));
  // The lone CR between the two halves is dropped, leaving one line twice as long.
  EXPECT_EQ(SplitMessageLines(with_cr + "\n"), (Lines{long_line + long_line}));
}

TEST(LineReaderTest, ReadFailurePassesThrough) {
  class FailingSource : public ByteSource {
   public:
    size_t Read(char* buffer, size_t) override {
      // The first read gives 'a' and any later one throws code 5; with block size 1 the reader
      // needs a second read before it has seen a line end.
      if (served_++ > 0) throw EInOutError(5);
      buffer[0] = 'a';
      return 1;
    }

   private:
    int served_ = 0;
  } source;
  LineReader reader(source, StreamKind::kPipeOrFile, 1);
  std::string_view line;
  EXPECT_THROW(reader.NextLine(&line), EInOutError);
}

TEST(LineReaderTest, StopsAskingAfterTheEndOfData) {
  // A terminal can deliver more after an end-of-file; the message has ended.
  class CountingSource : public ByteSource {
   public:
    // Comma expression: counts the call, then reports end of data with 0.
    size_t Read(char*, size_t) override { return ++reads, 0; }
    int reads = 0;
  } source;
  LineReader reader(source, StreamKind::kTerminal);
  std::string_view line;
  EXPECT_FALSE(reader.NextLine(&line));
  EXPECT_FALSE(reader.NextLine(&line));
  // After the first end of data, the second NextLine answers false without reading again.
  EXPECT_EQ(source.reads, 1);
}

}  // namespace
}  // namespace brindleport
