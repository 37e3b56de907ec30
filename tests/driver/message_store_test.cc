/*
 * Checks that MessageStore keeps a message in SMTP wire form. In that form a line starting with a
 * dot gets one more dot, and every line ends in CR LF. The tests cover whole lines and pieces
 * giving the same wire, an empty store yielding no chunks, and a move to a single temporary file
 * past a spill threshold with chunks no larger than kChunkSize. They also check that memory stays
 * bounded and that a temporary file failure propagates. WireOf joins the chunks from ForEachChunk,
 * and every test compares that result with an expected string.
 */
#include "driver/message_store.h"

#include <gtest/gtest.h>

#include "tests/driver/fake_os.h"

namespace brindleport {
namespace {

using Lines = std::vector<std::string>;

// Each chunk must be non-empty; when largest_chunk is given, it ends up holding the biggest chunk
// size seen.
std::string WireOf(const MessageStore& store, size_t* largest_chunk = nullptr) {
  std::string wire;
  store.ForEachChunk([&](std::string_view chunk) {
    EXPECT_FALSE(chunk.empty());
    if (largest_chunk != nullptr) *largest_chunk = std::max(*largest_chunk, chunk.size());
    wire.append(chunk);
  });
  return wire;
}

TEST(MessageStoreTest, KeepsTheWireForm) {
  FakeOs os;
  MessageStore store(os);
  for (const char* line : {"a", ".", ".x", "a.b", "", "..", " ."}) store.Append(line);
  // Only a leading dot is doubled: "." becomes "..", ".." becomes "...", while "a.b" and " ." stay
  // as they are.
  const std::string expected = "a\r\n..\r\n..x\r\na.b\r\n\r\n...\r\n .\r\n";
  EXPECT_EQ(WireOf(store), expected);
  EXPECT_EQ(store.Size(), expected.size());
  // Lines() gives the lines back as appended, without the added dots.
  EXPECT_EQ(store.Lines(), (Lines{"a", ".", ".x", "a.b", "", "..", " ."}));
  EXPECT_FALSE(store.spilled());
}

TEST(MessageStoreTest, PiecesMakeTheSameWireAsWholeLines) {
  FakeOs os;
  MessageStore store(os);
  // Empty pieces before the first byte do not hide a leading dot.
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"", false}, {".a", false}, {"b", true}, {"c", false}, {".", true},
      {"", false}, {"", true},    {".", false}, {"", true}};
  // A true flag closes the line. Traced, the pieces give "..ab", "c.", an empty line and "..",
  // four lines in all.
  for (const auto& [piece, line_end] : pieces) store.AppendPiece(piece, line_end);
  EXPECT_EQ(WireOf(store), "..ab\r\nc.\r\n\r\n..\r\n");
  EXPECT_EQ(store.LineCount(), 4u);
}

TEST(MessageStoreTest, EmptyMessageHasNoChunks) {
  FakeOs os;
  const MessageStore store(os);
  EXPECT_EQ(WireOf(store), "");
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MessageStoreTest, LargeMessageMovesToATemporaryFile) {
  FakeOs os;
  // A 1000-byte threshold makes the store spill after its first few lines.
  MessageStore store(os, /*spill_threshold=*/1000);
  Lines lines;
  std::string expected;
  // Ordinary lines, then lines longer than a write block, with and without
  // a leading dot, then ordinary lines again.
  for (int i = 0; i < 40000; ++i) lines.push_back((i % 7 == 0 ? "." : "") + std::to_string(i) + std::string(70, 'x'));
  lines.push_back(std::string(MessageStore::kChunkSize * 2 + 5, 'L'));
  lines.push_back("." + std::string(MessageStore::kChunkSize, 'D'));
  lines.push_back("tail");
  for (const std::string& line : lines) {
    store.Append(line);
    // The expected wire is built apart from the store: one extra dot before a leading dot, then CR
    // LF.
    expected += (line[0] == '.' ? "." : "") + line + "\r\n";
  }
  EXPECT_TRUE(store.spilled());
  // A single temporary file serves the whole message, however far past the threshold it grows.
  EXPECT_EQ(os.temporary_files_created, 1);
  size_t largest_chunk = 0;
  EXPECT_EQ(WireOf(store, &largest_chunk), expected);
  EXPECT_LE(largest_chunk, MessageStore::kChunkSize);
  EXPECT_EQ(store.Size(), expected.size());
  EXPECT_EQ(store.Lines(), lines);
}

TEST(MessageStoreTest, MemoryStaysFlatPastTheThreshold) {
  FakeOs os;
  MessageStore store(os);
  const std::string line(76, 'x');
  size_t peak = 0;
  // Each line is 78 bytes on the wire, so 200000 lines make 15.6 million bytes.
  for (int i = 0; i < 200000; ++i) {  // about 15 MiB
    store.Append(line);
    peak = std::max(peak, store.MemoryInUse());
  }
  EXPECT_TRUE(store.spilled());
  EXPECT_LE(peak, 2 * MessageStore::kDefaultSpillThreshold + 64);
  EXPECT_LE(store.MemoryInUse(), 2 * MessageStore::kChunkSize);
}

TEST(MessageStoreTest, TemporaryFileFailurePassesThrough) {
  FakeOs os;
  os.temporary_files_fail = true;
  // A 10-byte threshold: the first 20-byte line forces a temporary file, and its creation failure
  // propagates out of Append.
  MessageStore store(os, 10);
  EXPECT_THROW(store.Append(std::string(20, 'x')), EFCreateError);
}

}  // namespace
}  // namespace brindleport
