// Cuts the message on standard input into lines, reading in large blocks.
//
// Line rules: LF or CR LF ends a line; a CR not followed by LF is dropped,
// except that a CR at the end of the data ends the line; the end of the data
// ends the last line, with or without a line end. The byte 26 (Ctrl-Z) where
// a line would begin ends the input; inside a line it ends that line. Lines
// have no length limit and keep every other byte as read (NUL included).
#ifndef BRINDLEPORT_DRIVER_LINE_READER_H_
#define BRINDLEPORT_DRIVER_LINE_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace brindleport {

class LineReader {
 public:
  static constexpr size_t kDefaultBlockSize = 64 * 1024;

  // `source` must outlive the reader.
  explicit LineReader(ByteSource& source, size_t block_size = kDefaultBlockSize);

  // The next line without its line end, valid until the next call; false at
  // the end of the input. Throws what the source throws.
  bool NextLine(std::string_view* line);

 private:
  bool Fill();
  std::string_view Finish(size_t start, size_t end);

  ByteSource& source_;
  const size_t block_size_;
  std::unique_ptr<char[]> block_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool end_of_data_ = false;
  bool finished_ = false;
  // Holds a line that spans blocks or lost a CR; otherwise lines are views
  // into the block.
  std::string assembled_;
  bool assembling_ = false;
};

// Every line of `bytes`, by the same rules.
std::vector<std::string> SplitMessageLines(std::string_view bytes, size_t block_size = 64 * 1024);

// Serves a fixed string as a byte source.
class StringByteSource : public ByteSource {
 public:
  explicit StringByteSource(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(char* buffer, size_t size) override;

 private:
  std::string_view bytes_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_LINE_READER_H_
