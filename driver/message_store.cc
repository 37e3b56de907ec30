/*
 * Builds the data-phase wire form of a message. Every byte goes through Put, which counts it and
 * decides where it lives: in pending_ until the spill threshold would be passed, then in a
 * temporary file, with pending_ serving as that file's write buffer. ForEachChunk replays the file
 * part first and then the unwritten tail, which keeps the bytes in order. Lines undoes the CR LF
 * endings and dot-stuffing.
 */
#include "driver/message_store.h"

#include <algorithm>

#include "base/exception.h"

namespace brindleport {
MessageStore::MessageStore(Os& os, size_t spill_threshold)
    : os_(os), spill_threshold_(spill_threshold) {}

void MessageStore::AppendPiece(std::string_view piece, bool line_end) {
  if (!piece.empty()) {
    // Stuffing is decided only by the first non-empty piece of a line, so a later piece that
    // starts with "." is left alone. An empty piece does not mark the line begun.
    if (!line_begun_ && piece.front() == '.') Put(".");
    line_begun_ = true;
    Put(piece);
  }
  if (line_end) {
    Put("\r\n");
    ++line_count_;
    line_begun_ = false;
  }
}

void MessageStore::Put(std::string_view bytes) {
  size_ += bytes.size();
  // Spill runs once, because file_ stays set afterwards. With the 256 KiB default, 200 KiB held
  // plus a 100 KiB piece passes the threshold. The 200 KiB are written out, and the 100 KiB piece,
  // being at least a chunk, then goes straight to the file.
  if (!file_ && pending_.size() + bytes.size() > spill_threshold_) Spill();
  if (file_ && pending_.size() + bytes.size() > kChunkSize) {
    Flush();
    if (bytes.size() >= kChunkSize) {
      // A long piece goes straight to the file rather than through a copy.
      file_->Append(bytes);
      file_size_ += bytes.size();
      return;
    }
  }
  pending_.append(bytes);
}

void MessageStore::Spill() {
  file_ = os_.CreateTemporaryFile();
  Flush();
  // Give back the memory that held the small message.
  std::string().swap(pending_);
  // After a spill, pending_ never grows past kChunkSize, so reserving it once avoids regrowth.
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
  // The unwritten tail follows the file's bytes in wire order. When the store never spilled, this
  // tail is the whole message.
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
    // Splits on CR LF and strips one leading dot from each line, reversing what AppendPiece added.
    const size_t end = wire.find("\r\n", start);
    std::string_view line(wire.data() + start, end - start);
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    lines.emplace_back(line);
    start = end + 2;
  }
  return lines;
}

}  // namespace brindleport
