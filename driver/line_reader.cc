#include "driver/line_reader.h"

#include <algorithm>
#include <cstring>

namespace brindleport {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kSub = 26;

// The first LF, CR or Ctrl-Z in data[from, end), or `end`. Three memchr
// passes (vectorised in the C library) over the line beat a byte-by-byte
// test of three values: this scan is most of the work of reading a message.
size_t FindLineBreak(const char* data, size_t from, size_t end) {
  size_t stop = end;
  for (const char c : {kLf, kCr, kSub}) {
    if (const void* hit = std::memchr(data + from, c, stop - from)) {
      stop = static_cast<size_t>(static_cast<const char*>(hit) - data);
    }
  }
  return stop;
}

}  // namespace

LineReader::LineReader(ByteSource& source, size_t block_size)
    : source_(source), block_size_(std::max<size_t>(block_size, 1)),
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

std::string_view LineReader::Finish(size_t start, size_t end) {
  if (!assembling_) return std::string_view(block_.get() + start, end - start);
  assembled_.append(block_.get() + start, end - start);
  return assembled_;
}

bool LineReader::NextLine(std::string_view* line) {
  if (finished_) return false;
  if (pos_ == end_ && !Fill()) {
    finished_ = true;
    return false;
  }
  // Ctrl-Z where a line would begin ends the input; the rest stays unread.
  if (block_[pos_] == kSub) {
    finished_ = true;
    return false;
  }
  assembled_.clear();
  assembling_ = false;
  size_t start = pos_;
  while (true) {
    const char* data = block_.get();
    const size_t i = FindLineBreak(data, pos_, end_);
    if (i == end_) {
      assembled_.append(data + start, i - start);
      assembling_ = true;
      pos_ = end_;
      if (!Fill()) {
        *line = assembled_;
        return true;
      }
      start = 0;
      continue;
    }
    if (data[i] != kCr) {  // LF or Ctrl-Z
      pos_ = i + 1;
      *line = Finish(start, i);
      return true;
    }
    // A CR: the byte after it decides, and it may lie in the next block.
    pos_ = i + 1;
    if (pos_ < end_ && data[pos_] == kLf) {
      ++pos_;
      *line = Finish(start, i);
      return true;
    }
    assembled_.append(data + start, i - start);
    assembling_ = true;
    start = pos_;
    if (pos_ == end_) {
      if (!Fill()) {
        *line = assembled_;
        return true;
      }
      start = 0;
      if (block_[0] == kLf) {
        pos_ = 1;
        *line = assembled_;
        return true;
      }
    }
    // A lone CR is dropped; the line goes on.
  }
}

std::vector<std::string> SplitMessageLines(std::string_view bytes, size_t block_size) {
  StringByteSource source(bytes);
  LineReader reader(source, block_size);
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
