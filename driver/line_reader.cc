#include "driver/line_reader.h"

#include <algorithm>
#include <cstring>

namespace brindleport {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kSub = 26;

// The first LF or CR in data[from, end), or the first Ctrl-Z when it marks
// ends, or `end`. One memchr pass (vectorised in the C library) per byte
// value beats a byte-by-byte test: this scan is most of the work of reading
// a message.
size_t FindLineBreak(const char* data, size_t from, size_t end, bool end_mark) {
  size_t stop = end;
  for (const char c : {kLf, kCr, kSub}) {
    if (c == kSub && !end_mark) break;
    if (const void* hit = std::memchr(data + from, c, stop - from)) {
      stop = static_cast<size_t>(static_cast<const char*>(hit) - data);
    }
  }
  return stop;
}

}  // namespace

LineReader::LineReader(ByteSource& source, StreamKind kind, size_t block_size)
    : source_(source),
      end_mark_(kind == StreamKind::kTerminal),
      block_size_(std::max<size_t>(block_size, 1)),
      block_(new char[block_size_]) {}

bool LineReader::Fill() {
  if (end_of_data_) return false;
  pos_ = 0;
  end_ = source_.Read(block_.get(), block_size_);
  // Once the source has said "end", it is not asked again: a terminal would
  // otherwise wait for a second end-of-file.
  if (end_ == 0) end_of_data_ = true;
  return end_ > 0;
}

bool LineReader::Give(size_t start, size_t end, bool line_end, std::string_view* piece,
                      bool* ends) {
  *piece = std::string_view(block_.get() + start, end - start);
  *ends = line_end;
  mid_line_ = !line_end;
  return true;
}

bool LineReader::NextPiece(std::string_view* piece, bool* line_end) {
  if (finished_) return false;
  if (pos_ == end_ && !Fill()) {
    finished_ = true;
    // The end of the data ends a line begun, also one whose CR was pending.
    return mid_line_ && Give(0, 0, true, piece, line_end);
  }
  if (cr_pending_) {
    cr_pending_ = false;
    if (block_[pos_] == kLf) {
      ++pos_;
      return Give(pos_, pos_, true, piece, line_end);
    }
    // A lone CR is dropped; the line goes on.
  } else if (!mid_line_ && end_mark_ && block_[pos_] == kSub) {
    // Ctrl-Z where a line would begin ends a console's input; the rest
    // stays unread.
    finished_ = true;
    return false;
  }
  const size_t start = pos_;
  const size_t i = FindLineBreak(block_.get(), pos_, end_, end_mark_);
  if (i == end_) {
    pos_ = end_;
    return Give(start, i, false, piece, line_end);
  }
  pos_ = i + 1;
  if (block_[i] != kCr) return Give(start, i, true, piece, line_end);  // LF or Ctrl-Z
  if (pos_ < end_ && block_[pos_] == kLf) {
    ++pos_;
    return Give(start, i, true, piece, line_end);
  }
  // The byte after the CR may lie in the next block.
  cr_pending_ = true;
  return Give(start, i, false, piece, line_end);
}

bool LineReader::NextLine(std::string_view* line) {
  std::string_view piece;
  bool line_end = false;
  if (!NextPiece(&piece, &line_end)) return false;
  if (line_end) {
    *line = piece;  // the usual case: a view into the block
    return true;
  }
  assembled_.assign(piece);
  while (!line_end && NextPiece(&piece, &line_end)) assembled_.append(piece);
  *line = assembled_;
  return true;
}

std::vector<std::string> SplitMessageLines(std::string_view bytes, StreamKind kind,
                                           size_t block_size) {
  StringByteSource source(bytes);
  LineReader reader(source, kind, block_size);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.NextLine(&line)) lines.emplace_back(line);
  return lines;
}

size_t StringByteSource::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, bytes_.size());
  std::memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace brindleport
