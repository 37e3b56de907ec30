// The message as it goes out in the data phase: each line followed by CR LF,
// a line that begins with "." getting one more "." in front. Nothing else is
// added; the end-of-data line is the transaction's. Small messages stay in
// memory; a larger one moves to an unlinked temporary file, so memory stays
// flat whatever the message's size and the message is never held twice.
#ifndef BRINDLEPORT_DRIVER_MESSAGE_STORE_H_
#define BRINDLEPORT_DRIVER_MESSAGE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace brindleport {

class MessageStore {
 public:
  // Kept small: peak memory, not the copy, is what a large message costs,
  // and 64 KiB pieces already make the per-call overhead negligible.
  static constexpr size_t kDefaultSpillThreshold = 256 * 1024;
  static constexpr size_t kChunkSize = 64 * 1024;

  // `os` must outlive the store; it provides the temporary file.
  explicit MessageStore(Os& os, size_t spill_threshold = kDefaultSpillThreshold);

  // Adds one message line (without its line end). Throws EFCreateError or
  // EWriteError when the temporary file fails.
  void Append(std::string_view line) { AppendPiece(line, true); }

  // Adds a piece of a line: the pieces up to one with `line_end` make one
  // line, so a long line need not be held whole. Throws as Append.
  void AppendPiece(std::string_view piece, bool line_end);

  // Adds bytes already in wire form (a queued message read back), as they
  // are. Throws as Append.
  void AppendWire(std::string_view bytes) { Put(bytes); }

  // Calls `chunk` with the wire bytes in order, in pieces of at most
  // kChunkSize bytes; not at all for an empty message. Throws EInOutError
  // when the temporary file cannot be read.
  void ForEachChunk(const std::function<void(std::string_view)>& chunk) const;

  // Number of wire bytes.
  uint64_t Size() const { return size_; }
  size_t LineCount() const { return line_count_; }
  bool spilled() const { return file_ != nullptr; }
  // Bytes of memory the store holds for message data.
  size_t MemoryInUse() const { return pending_.capacity(); }

  // The message lines back, as they were appended. For tests and diagnostics.
  std::vector<std::string> Lines() const;

 private:
  void Put(std::string_view bytes);
  void Spill();
  void Flush();

  Os& os_;
  const size_t spill_threshold_;
  // The whole message while in memory; afterwards the tail not yet written.
  std::string pending_;
  std::unique_ptr<TemporaryFile> file_;
  uint64_t file_size_ = 0;
  uint64_t size_ = 0;
  size_t line_count_ = 0;
  // The current line has bytes already, so a "." is no longer its first.
  bool line_begun_ = false;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_MESSAGE_STORE_H_
