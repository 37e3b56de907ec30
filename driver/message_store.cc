#include "driver/message_store.h"

#include <algorithm>

#include "base/exception.h"

namespace brindleport {
MessageStore::MessageStore(Os& os, size_t spill_threshold)
    : os_(os), spill_threshold_(spill_threshold) {}

void MessageStore::Append(std::string_view line) {
  const bool stuffed = !line.empty() && line.front() == '.';
  const size_t wire_size = line.size() + (stuffed ? 3 : 2);
  size_ += wire_size;
  ++line_count_;
  if (!file_ && pending_.size() + wire_size > spill_threshold_) Spill();
  if (file_ && pending_.size() + wire_size > kChunkSize) {
    Flush();
    if (line.size() >= kChunkSize) {
      // A long line goes straight to the file rather than through a copy.
      if (stuffed) pending_.push_back('.');
      Flush();
      file_->Append(line);
      file_size_ += line.size();
      pending_.append("\r\n");
      return;
    }
  }
  if (stuffed) pending_.push_back('.');
  pending_.append(line);
  pending_.append("\r\n");
}

void MessageStore::Spill() {
  file_ = os_.CreateTemporaryFile();
  Flush();
  // Give back the memory that held the small message.
  std::string().swap(pending_);
  pending_.reserve(kChunkSize);
}

void MessageStore::Flush() {
  if (pending_.empty()) return;
  file_->Append(pending_);
  file_size_ += pending_.size();
  pending_.clear();
}

void MessageStore::ForEachChunk(const std::function<void(std::string_view)>& chunk) const {
  if (file_) {
    std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    uint64_t offset = 0;
    while (offset < file_size_) {
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kChunkSize, file_size_ - offset));
      const size_t n = file_->ReadAt(offset, buffer.get(), wanted);
      if (n == 0) throw EInOutError(100);  // the file is shorter than written
      chunk(std::string_view(buffer.get(), n));
      offset += n;
    }
  }
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kChunkSize);
    chunk(rest.substr(0, n));
    rest.remove_prefix(n);
  }
}

std::vector<std::string> MessageStore::Lines() const {
  std::string wire;
  ForEachChunk([&wire](std::string_view piece) { wire.append(piece); });
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < wire.size()) {
    const size_t end = wire.find("\r\n", start);
    std::string_view line(wire.data() + start, end - start);
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    lines.emplace_back(line);
    start = end + 2;
  }
  return lines;
}

}  // namespace brindleport
