// Cuts the message on standard input into lines, reading in large blocks.
//
// Line rules: LF or CR LF ends a line; a CR not followed by LF is dropped,
// except that a CR at the end of the data ends the line; the end of the data
// ends the last line, with or without a line end. Lines have no length limit
// and keep every other byte as read (NUL included).
//
// The byte 26 (Ctrl-Z) is the end-of-input mark a user types at a console:
// there, where a line would begin it ends the input, and inside a line it
// ends that line. From a pipe or a file it is data like any other byte, so
// text a form passed along can neither cut the message nor start a line.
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

  // `source` must outlive the reader; `kind` is what it is connected to
  // (only kTerminal keeps the Ctrl-Z mark).
  LineReader(ByteSource& source, StreamKind kind, size_t block_size = kDefaultBlockSize);

  // The next piece of a line, valid until the next call: at most one block
  // of bytes, with `*line_end` true when it ends its line. A line is one or
  // more pieces, so a long line is never held whole. False at the end of
  // the input. Throws what the source throws.
  bool NextPiece(std::string_view* piece, bool* line_end);

  // The next whole line without its line end, valid until the next call;
  // false at the end of the input. Holds a line that spans blocks.
  bool NextLine(std::string_view* line);

 private:
  bool Fill();
  bool Give(size_t start, size_t end, bool line_end, std::string_view* piece, bool* ends);

  ByteSource& source_;
  const bool end_mark_;
  const size_t block_size_;
  std::unique_ptr<char[]> block_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool end_of_data_ = false;
  bool finished_ = false;
  // A piece of the current line has been given, so the next byte is no
  // line start.
  bool mid_line_ = false;
  // The last piece stopped at a CR whose next byte decides: LF ends the
  // line, anything else drops the CR.
  bool cr_pending_ = false;
  std::string assembled_;
};

// Every line of `bytes`, by the same rules.
std::vector<std::string> SplitMessageLines(std::string_view bytes,
                                           StreamKind kind = StreamKind::kPipeOrFile,
                                           size_t block_size = LineReader::kDefaultBlockSize);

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
